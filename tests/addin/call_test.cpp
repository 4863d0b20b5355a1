// Method lookup, argument checks and calls, on a table of test methods
// installed through the same path as the driver's table.
#include "addin/component.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::error_kind;
using ostrel::last_error;
using ostrel::ctp::method_item;
using ostrel::ctp::param_item;
using ostrel::host::call_result;
using ostrel::host::component_host;
using ostrel::host::log_capture;
using ostrel::host::variant;
using result_ref = std::optional<std::reference_wrapper<tVariant>>;

// Gives the exact log text of a refusal, so refusal(334) is "function: ostrel::component::fatal
// line: 334". The number is part of the message and tells the checks apart; when it changes in the
// component, the tables below must follow.
std::string refusal(int line) {
    return "function: ostrel::component::fatal line: " + std::to_string(line);
}

// Counts refusals with any number. The tests pair it with a count of one particular refusal: both
// being 1 proves that the expected check refused and that no second one did. Calling rfind from
// position 0 matches the prefix only at the start of the message.
std::size_t refusals(const log_capture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records())
        if (r.message.rfind("function: ostrel::component::fatal line: ", 0) == 0)
            ++n;
    return n;
}

// Counts the records that describe one argument each, such as "num: 0 vt: VTYPE_I4", which the
// component writes when it refuses a call over its arguments.
std::size_t argument_records(const log_capture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records())
        if (r.message.rfind("num: ", 0) == 0)
            ++n;
    return n;
}

// What the test methods do when called; the default sets a true result.
std::function<void(tVariant*, std::int32_t, result_ref)> behaviour;
// Counts entries into `run`, including those that end in an exception. It adds up across calls
// until a test or test_table_installed resets it.
int handler_calls = 0;
// Tells about the latest call only: true when the handler was given a place for a result.
bool handler_had_result = false;

// The shared handler of most methods in the table. It notes the call before it hands over to
// `behaviour`, so a handler that throws is counted too. Without a behaviour it sets a true result,
// or does nothing when called as a procedure.
void run(tVariant* args, std::int32_t count, result_ref result) {
    ++handler_calls;
    handler_had_result = result.has_value();
    if (behaviour) {
        behaviour(args, count, result);
    } else if (result) {
        // Setting bVal changes one byte of the union, so the whole variant is cleared first;
        // otherwise old bytes would remain beside it.
        std::memset(&result->get(), 0, sizeof(tVariant));
        result->get().vt = VTYPE_BOOL;
        result->get().bVal = true;
    }
}

// Each name is the index of a method in test_table, so the order here must be that of the
// push_back calls. table_size, which comes last, equals the number of methods, 6, and is also the
// first position out of range.
enum position : long { check, get_last_error, revision, procedure, defaults, check_again, table_size };

// Builds the methods that the component sees instead of the driver's. The last number in a
// parameter is 1 for those that only return a value; arguments there are accepted with any type.
// The number before it chooses which argument types are accepted.
std::vector<method_item> test_table(ostrel::proto::proto3_invoke* invoke) {
    std::vector<method_item> table;
    table.push_back({L"Check",
                     L"Чек",
                     0,
                     1,
                     {{L"DeviceID", L"ИДУстройства", std::wstring(), 2, 0},
                      {L"Electronically", L"Электронно", false, 0, 0},
                      {L"CheckPackage", L"ПакетЧека", std::wstring(), 3, 0},
                      {L"Output", L"Выход", std::wstring(), 2, 1}},
                     15,
                     run});
    // Reads the last error as the driver's GetLastError does (number 3).
    table.push_back({L"GetLastError",
                     L"ПолучитьОшибку",
                     1,
                     1,
                     {{L"Description", L"Описание", std::wstring(), 2, 1}},
                     3,
                     [invoke](tVariant* args, std::int32_t, result_ref result) {
                         // The lambda keeps the raw `invoke` pointer, so the table must not be
                         // called after its component is gone. It can use args[0] and the result
                         // unchecked: the component refuses a wrong argument count beforehand, and
                         // refuses to run a method with a result as a procedure.
                         const auto& error = invoke->data->error;
                         const std::wstring kind = error ? std::to_wstring(int(error->kind)) : L"none";
                         ostrel::ctp::assign_string(args[0], invoke->memory, kind.data(), kind.size());
                         std::memset(&result->get(), 0, sizeof(tVariant));
                         result->get().vt = VTYPE_I4;
                         result->get().lVal = error ? error->code : 0;
                     }});
    table.push_back({L"Revision", L"Ревизия", 1, 1, {}, 1, run});
    // The only method without a result. Its parameter accepts an integer or a string but not a
    // VTYPE_R8 value, as the call_as_proc test shows.
    table.push_back({L"Proc", L"Процедура", 0, 0, {{L"Value", L"Значение", false, 5, 0}}, 20, run});
    // One parameter for each type that a default can hold: bool, 32-bit integer, double, string
    // and a vector of characters. The param_default_values test walks through them by index.
    table.push_back({L"Defaults",
                     L"Умолчания",
                     0,
                     1,
                     {{L"B", L"Б", false, 0, 0},
                      {L"I", L"Ц", std::int32_t{7}, 1, 0},
                      {L"D", L"Д", 1.5, 4, 0},
                      {L"S", L"С", std::wstring(L"текст"), 2, 0},
                      {L"X", L"Х", std::vector<wchar_t>{L'<', L'a', L'/', L'>'}, 3, 0}},
                     21,
                     run});
    // Repeats the Russian name of the first method on purpose. The index keeps the first entry, so
    // this method can be reached by position 5 but not by name.
    table.push_back({L"CheckAgain", L"Чек", 0, 1, {}, 22, run});
    return table;
}

// Swaps the component's table source for the length of a test and puts the old one back. `saved`
// is filled by its initializer, which runs before the constructor body replaces the source. The
// destructor also drops `behaviour`, which may hold references to locals of a test that has ended.
struct test_table_installed {
    ostrel::component_impl::table_source saved = ostrel::component_impl::method_source;
    test_table_installed() {
        ostrel::component_impl::method_source = &test_table;
        behaviour = nullptr;
        handler_calls = 0;
        handler_had_result = false;
    }
    ~test_table_installed() {
        ostrel::component_impl::method_source = saved;
        behaviour = nullptr;
    }
};

// How far a component has been started: constructed only, Init done but no memory manager, or both
// done.
enum class state { created, no_memory, started };

// Builds a host around a new component and takes it as far as `s` asks. The two steps run in the
// platform's order, so no_memory stops between them. A step that fails is reported but does not
// stop the function; the host is returned all the same.
std::unique_ptr<component_host> make(state s = state::started) {
    auto host = std::make_unique<component_host>(new ostrel::component, [](IComponentBase* p) { delete p; });
    if (s != state::created) {
        EXPECT_TRUE(host->init());
    }
    if (s == state::started) {
        EXPECT_TRUE(host->set_mem_manager());
    }
    return host;
}

// The downcast holds because `make` puts nothing but an ostrel::component into a host. The
// reference is valid as long as that host is.
ostrel::component& impl(component_host& host) {
    return *static_cast<ostrel::component*>(host.object());
}

// One fitting argument for each of the four parameters of the first method. The last is empty
// because that parameter only returns a value.
std::vector<variant> check_args() {
    return {variant::string("1"), variant::boolean(false), variant::string("<CheckPackage/>"),
            variant::empty()};
}

// The order of the members matters. The table is installed before `make` creates the component
// and, as members are destroyed in reverse, is removed only after the host has gone. The log comes
// last, so the records of starting the component are not in it.
class calls : public ::testing::Test {
protected:
    test_table_installed table;
    std::unique_ptr<component_host> host = make();
    log_capture log;
};

TEST_F(calls, index_is_built_from_russian_names_first_one_kept) {
    auto built = ostrel::component_impl::make_method_table(&impl(*host).invoke);
    EXPECT_EQ(built.methods.size(), std::size_t(table_size));
    // Six methods but five names, because two share the name "Чек". The next check shows that
    // position 0, not 5, was kept.
    EXPECT_EQ(built.index.size(), std::size_t(table_size) - 1);
    EXPECT_EQ(built.index.at(L"Чек"), 0);
    EXPECT_EQ(host->n_methods(), table_size);
    EXPECT_EQ(log.count("result: 6"), 1u);
}

TEST_F(calls, find_method_by_exact_russian_name) {
    struct row {
        const char* name;
        long expected;
        // An unknown name gives -1 whether or not the component also logs a refusal, so the return
        // value alone cannot tell the two cases apart. The last row is the one that is absent from
        // the table and yet not refused.
        bool refused;
    };
    const row rows[] = {
        {u8"Чек", check, false},
        {u8"Ревизия", revision, false},
        {u8"Умолчания", defaults, false},
        {"Check", -1, true},
        {u8"чек", -1, true},
        {u8"Чек ", -1, true},
        {"", -1, true},
        {u8"ПолучитьНомерВерсии", -1, false},
    };
    for (const auto& r : rows) {
        log.clear();
        EXPECT_EQ(host->find_method(r.name), r.expected) << r.name;
        EXPECT_EQ(log.count(refusal(334)), r.refused ? 1u : 0u) << r.name;
        EXPECT_EQ(refusals(log), r.refused ? 1u : 0u) << r.name;
    }
}

// Each row breaks one precondition and expects the check that guards it. The rows cover a missing
// connection, a missing memory manager, bad pointers, positions or indexes just outside the range,
// and methods called in the wrong form.
TEST_F(calls, refusals_before_the_method_runs) {
    using call = std::function<long(component_host&)>;
    // Goes straight to the component's interface to pass a null result. The argument array is
    // valid and the count is 0, so the missing result is the only thing to refuse.
    auto null_result = [](long position) {
        return [=](component_host& h) -> long {
            tVariant args[1];
            std::memset(args, 0, sizeof args);
            return h.object()->CallAsFunc(position, nullptr, args, 0);
        };
    };
    struct row {
        const char* what;
        state at;
        call run;
        long expected;
        // The number expected in the refusal's message, which identifies the check that stopped
        // the call.
        int line;
        bool check_method_num; // AddError 1006 "check_method_num" 644 first
    };
    // These four helpers return a callable instead of calling at once, because each row gets a
    // component of its own later, in the loop. They reduce the outcome to a long, 0 meaning that
    // the call failed.
    auto name = [](long pos, long alias) {
        return [=](component_host& h) -> long { return h.method_name(pos, alias) ? 1 : 0; };
    };
    auto def = [](long pos, long index) {
        return [=](component_host& h) -> long { return h.param_def_value(pos, index).first; };
    };
    auto func = [](long pos) {
        return [=](component_host& h) -> long { return h.call_as_func(pos).returned; };
    };
    auto proc = [](long pos) {
        return [=](component_host& h) -> long { return h.call_as_proc(pos).returned; };
    };
    const row rows[] = {
        {"FindMethod, no connection", state::created,
         [](component_host& h) { return h.find_method(u8"Чек"); }, -1, 320, false},
        {"FindMethod, no memory manager", state::no_memory,
         [](component_host& h) { return h.find_method(u8"Чек"); }, -1, 321, false},
        {"FindMethod, small pointer", state::started,
         [](component_host& h) { return h.object()->FindMethod(reinterpret_cast<const WCHAR_T*>(0x10)); }, -1,
         324, false},
        {"GetMethodName, no connection", state::created, name(0, 0), 0, 344, false},
        {"GetMethodName, no memory manager", state::no_memory, name(0, 0), 0, 345, false},
        {"GetMethodName, position = count", state::started, name(table_size, 0), 0, 347, true},
        {"GetMethodName, position -1", state::started, name(-1, 0), 0, 347, true},
        {"GetMethodName, alias 2", state::started, name(0, 2), 0, 350, false},
        {"GetNParams, no connection", state::created, [](component_host& h) { return h.n_params(0); }, 0, 367,
         false},
        {"GetNParams, no memory manager", state::no_memory, [](component_host& h) { return h.n_params(0); },
         0, 368, false},
        {"GetNParams, position = count", state::started,
         [](component_host& h) { return h.n_params(table_size); }, 0, 369, true},
        {"GetParamDefValue, no connection", state::created, def(0, 0), 0, 380, false},
        {"GetParamDefValue, no memory manager", state::no_memory, def(0, 0), 0, 381, false},
        {"GetParamDefValue, small pointer", state::started,
         [](component_host& h) -> long {
             // The small addresses in this table are not null but point to no object. The
             // component has to refuse them by value, since reading through one would crash the
             // test.
             return h.object()->GetParamDefValue(0, 0, reinterpret_cast<tVariant*>(0x100));
         },
         0, 382, false},
        {"GetParamDefValue, position = count", state::started, def(table_size, 0), 0, 384, true},
        {"GetParamDefValue, index = count", state::started, def(defaults, 5), 0, 389, false},
        {"GetParamDefValue, index -1", state::started, def(defaults, -1), 0, 389, false},
        {"HasRetVal, no connection", state::created,
         [](component_host& h) -> long { return h.has_ret_val(0); }, 0, 421, false},
        {"HasRetVal, no memory manager", state::no_memory,
         [](component_host& h) -> long { return h.has_ret_val(0); }, 0, 422, false},
        {"HasRetVal, position 100", state::started,
         [](component_host& h) -> long { return h.has_ret_val(100); }, 0, 423, true},
        {"CallAsProc, no connection", state::created, proc(procedure), 0, 433, false},
        {"CallAsProc, no memory manager", state::no_memory, proc(procedure), 0, 434, false},
        {"CallAsProc, position = count", state::started, proc(table_size), 0, 435, true},
        {"CallAsProc, small argument array", state::started,
         [](component_host& h) -> long {
             // The method and the count of 1 would fit, so the address of the array is the only
             // reason to refuse.
             return h.object()->CallAsProc(procedure, reinterpret_cast<tVariant*>(0x800), 1);
         },
         0, 436, false},
        {"CallAsProc, method with a result", state::started, proc(check), 0, 440, false},
        {"CallAsFunc, no connection", state::created, func(check), 0, 460, false},
        {"CallAsFunc, no memory manager", state::no_memory, func(check), 0, 461, false},
        {"CallAsFunc, position -1", state::started, func(-1), 0, 462, true},
        {"CallAsFunc, null result", state::started, null_result(revision), 0, 463, false},
        {"CallAsFunc, small argument array", state::started,
         [](component_host& h) -> long {
             tVariant result;
             std::memset(&result, 0, sizeof result);
             // The highest of the small addresses tried, 0xFFFE. It is refused although the count
             // is 0 and nothing would be read, whereas a null array with that count is accepted,
             // as the null_argument_array test shows.
             return h.object()->CallAsFunc(revision, &result, reinterpret_cast<tVariant*>(0xFFFE), 0);
         },
         0, 464, false},
        {"CallAsFunc, procedure", state::started, func(procedure), 0, 469, false},
    };
    for (const auto& r : rows) {
        // A fresh component for every row, so neither its state nor the errors collected by its
        // connection carry over. It still uses the test table, which the fixture keeps installed.
        auto h = make(r.at);
        // Cleared after the component has started and right before the call, so that the counts
        // below cover this row alone.
        log.clear();
        EXPECT_EQ(r.run(*h), r.expected) << r.what;
        EXPECT_EQ(log.count(refusal(r.line)), 1u) << r.what;
        EXPECT_EQ(refusals(log), 1u) << r.what;
        if (r.check_method_num) {
            // A fatal assertion, because the next line reads element 0 and would run past the end
            // of an empty list. It ends the test, so the rows after it are not tried.
            ASSERT_EQ(h->connection().errors.size(), 1u) << r.what;
            const auto& e = h->connection().errors[0];
            EXPECT_EQ(e.code, 1006) << r.what;
            EXPECT_EQ(e.source, u8"ККМ Острел") << r.what;
            EXPECT_EQ(e.description, "check_method_num") << r.what;
            EXPECT_EQ(e.scode, 644) << r.what;
        } else {
            EXPECT_TRUE(h->connection().errors.empty()) << r.what;
        }
        // The counter is not reset between rows, so 0 here also means that no earlier row reached
        // a handler.
        EXPECT_EQ(handler_calls, 0) << r.what;
        // Nothing taken from the host's memory manager may remain allocated after a refused call.
        EXPECT_EQ(h->memory().live(), 0u) << r.what;
    }
}

// Alias 0 selects the first name of a method and alias 1 the Russian one.
TEST_F(calls, method_names_params_and_results) {
    EXPECT_EQ(host->method_name(check, 0), "Check");
    EXPECT_EQ(host->method_name(check, 1), u8"Чек");
    EXPECT_EQ(log.count("function: ostrel::component::GetMethodName num: 0 alias: 1"), 1u);
    EXPECT_EQ(log.count(u8">> \"Чек\""), 1u);
    EXPECT_EQ(host->n_params(check), 4);
    EXPECT_EQ(host->n_params(revision), 0);
    EXPECT_EQ(host->n_params(defaults), 5);
    EXPECT_TRUE(host->has_ret_val(check));
    EXPECT_FALSE(host->has_ret_val(procedure));
    EXPECT_EQ(refusals(log), 0u);
    // The names were handed over in the host's memory, so a count of zero shows that each has been
    // freed again.
    EXPECT_EQ(host->memory().live(), 0u);
    EXPECT_TRUE(host->faults().empty());
}

// Every valid index returns true, even where no default is handed over: the double and the
// character vector come back as an empty value, while bool, integer and string keep theirs.
TEST_F(calls, param_default_values_by_alternative) {
    struct row {
        long index;
        variant expected;
    };
    const row rows[] = {
        {0, variant::boolean(false)},    {1, variant::integer(7)}, {2, variant::empty()},
        {3, variant::string(u8"текст")}, {4, variant::empty()},
    };
    for (const auto& r : rows)
        EXPECT_EQ(host->param_def_value(defaults, r.index), std::make_pair(true, r.expected)) << r.index;
    // The logged number is the position of the method, which is 4, and not the parameter's index,
    // so all five calls write the same text.
    EXPECT_EQ(log.count("function: ostrel::component::GetParamDefValue num:4"), 5u);

    // A refused index leaves an empty value even where one stood.
    tVariant value;
    // Filled with an integer 5 beforehand, so the checks below can tell a value that was cleared
    // from one that was left alone.
    std::memset(&value, 0, sizeof value);
    value.vt = VTYPE_I4;
    value.lVal = 5;
    EXPECT_FALSE(host->object()->GetParamDefValue(defaults, 5, &value));
    EXPECT_EQ(value.vt, VTYPE_EMPTY);
    EXPECT_EQ(value.lVal, 0);
    EXPECT_EQ(host->memory().live(), 0u);
    EXPECT_TRUE(host->faults().empty());
}

// Covers the two argument checks: 557 refuses a wrong count, 567 a wrong type. Four arguments are
// expected, so the rows with three and five stop at the count, even where a type would not fit
// either.
TEST_F(calls, argument_count_and_types) {
    struct row {
        const char* what;
        std::vector<variant> args;
        int line; // 0: the handler runs
        // A refusal logs every argument passed, not just the one at fault, while a call that goes
        // through logs none. A type without a name, such as 0x4242, appears as "unknown".
        std::vector<std::string> logged;
    };
    const row rows[] = {
        {"fitting arguments", check_args(), 0, {}},
        {"out-parameter of any type",
         {variant::string("1"), variant::boolean(true), variant::string("<a/>"), variant::integer(4)},
         0,
         {}},
        {"one argument too few",
         {variant::string("1"), variant::boolean(false), variant::string("<a/>")},
         557,
         {"num: 0 vt: VTYPE_PWSTR", "num: 1 vt: VTYPE_BOOL", "num: 2 vt: VTYPE_PWSTR"}},
        {"one argument too many",
         {variant::string("1"), variant::boolean(false), variant::string("<a/>"), variant::empty(),
          variant::of_type(VTYPE_ILLEGAL)},
         557,
         {"num: 0 vt: VTYPE_PWSTR", "num: 1 vt: VTYPE_BOOL", "num: 2 vt: VTYPE_PWSTR",
          "num: 3 vt: VTYPE_EMPTY", "num: 4 vt: VTYPE_ILLEGAL"}},
        {"string parameter with VTYPE_I4",
         {variant::integer(1), variant::boolean(false), variant::string("<a/>"), variant::empty()},
         567,
         {"num: 0 vt: VTYPE_I4", "num: 1 vt: VTYPE_BOOL", "num: 2 vt: VTYPE_PWSTR",
          "num: 3 vt: VTYPE_EMPTY"}},
        {"XML parameter with an odd type",
         {variant::string("1"), variant::boolean(false), variant::of_type(0x4242), variant::empty()},
         567,
         {"num: 0 vt: VTYPE_PWSTR", "num: 1 vt: VTYPE_BOOL", "num: 2 vt: unknown", "num: 3 vt: VTYPE_EMPTY"}},
    };
    for (const auto& r : rows) {
        // An error is planted before each call to show that the call empties it, even when the
        // arguments are refused and the handler never runs.
        impl(*host).error = last_error{12, error_kind::kkm};
        handler_calls = 0;
        log.clear();
        call_result result = host->call(u8"Чек", r.args);
        EXPECT_EQ(result.returned, r.line == 0) << r.what;
        EXPECT_EQ(handler_calls, r.line == 0 ? 1 : 0) << r.what;
        EXPECT_FALSE(impl(*host).error.has_value()) << r.what;
        EXPECT_EQ(log.count(u8"function: ostrel::component::CallAsFunc method: Чек"), 1u) << r.what;
        EXPECT_EQ(argument_records(log), r.logged.size()) << r.what;
        for (const auto& line : r.logged)
            EXPECT_EQ(log.count(line), 1u) << r.what << ": " << line;
        if (r.line) {
            EXPECT_EQ(log.count(refusal(r.line)), 1u) << r.what;
            // The handler did not run, so the result must be empty and not a value from somewhere
            // else.
            EXPECT_EQ(result.value, variant::empty()) << r.what;
        } else {
            EXPECT_EQ(result.value, variant::boolean(true)) << r.what;
        }
    }
}

// A null array is accepted only when the count passed and the number of parameters are both 0.
TEST_F(calls, null_argument_array) {
    // Calls the component directly, since the test needs a null array together with a count that
    // does not match it.
    auto raw_call = [&](long position, long count) {
        tVariant result;
        std::memset(&result, 0, sizeof result);
        return host->object()->CallAsFunc(position, &result, nullptr, count);
    };
    EXPECT_TRUE(raw_call(revision, 0));
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(refusals(log), 0u);

    // Two ways to miss that rule: a count of 1 for a method without parameters, and a count of 0
    // for one with four. Both stop at 549, before the count check at 557, and log no arguments
    // because there is no array to read.
    EXPECT_FALSE(raw_call(revision, 1));
    EXPECT_FALSE(raw_call(check, 0));
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(log.count(refusal(549)), 2u);
    EXPECT_EQ(argument_records(log), 0u);

    // A negative count never matches and logs no argument.
    tVariant args[4];
    std::memset(args, 0, sizeof args);
    tVariant result;
    std::memset(&result, 0, sizeof result);
    // The array does hold four elements, so the sign of the count is all that is wrong.
    EXPECT_FALSE(host->object()->CallAsFunc(check, &result, args, -4));
    EXPECT_EQ(log.count(refusal(557)), 1u);
    EXPECT_EQ(argument_records(log), 0u);
}

// Exceptions fall into three groups. Those about the model or the input set the last error, and
// the call returns true with a false result. device_not_ready does the same but sets no error and
// logs none. Anything else becomes error -1 of the internal kind, and the call itself returns
// false.
TEST_F(calls, exceptions_from_the_handler_become_the_last_error) {
    struct row {
        const char* what;
        std::function<void()> raise;
        std::optional<last_error> error;
        std::string record; // empty: no error record
        variant result;     // as CallAsFunc leaves it
        bool returned;
    };
    const variant untouched = variant::integer(99); // what the handler wrote before it raised
    const variant false_result = variant::boolean(false);
    // Taken from an exception built like the one in the row, so the test does not depend on how
    // Boost words the message.
    const std::string bad_path_text = boost::property_tree::ptree_bad_path(
                                          "No such node (a.b)", boost::property_tree::ptree::path_type("a.b"))
                                          .what();
    const row rows[] = {
        {"model_error",
         [] {
             // The record gives the kind and then the code: kind 5 and code 12 are logged as
             // "5:12".
             throw ostrel::process::model_error(last_error{12, error_kind::kkm});
         },
         last_error{12, error_kind::kkm}, "model error : 5:12", false_result, true},
        {"model_error, negative code",
         [] {
             // The sign of the code must survive both in the last error and in the record.
             throw ostrel::process::model_error(last_error{-7, error_kind::tcp});
         },
         last_error{-7, error_kind::tcp}, "model error : 2:-7", false_result, true},
        {"ptree_bad_data",
         [] {
             throw boost::property_tree::ptree_bad_data("conversion of data to type \"i\" failed",
                                                        boost::any());
         },
         last_error{-1, error_kind::input}, "exception: conversion of data to type \"i\" failed",
         false_result, true},
        {"ptree_bad_path",
         [] {
             throw boost::property_tree::ptree_bad_path("No such node (a.b)",
                                                        boost::property_tree::ptree::path_type("a.b"));
         },
         last_error{-1, error_kind::input}, "exception: " + bad_path_text, false_result, true},
        {"input_error", [] { throw ostrel::input_error(u8"код маркировки"); },
         last_error{-1, error_kind::input}, u8"exception: код маркировки", false_result, true},
        {"input_error without a message", [] { throw ostrel::input_error(""); },
         last_error{-1, error_kind::input}, "exception: Unknown exception", false_result, true},
        {"device_not_ready", [] { throw ostrel::proto::device_not_ready(); }, std::nullopt, "", false_result,
         true},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, last_error{-1, error_kind::internal},
         "exception: boom", untouched, false},
        {"invalid_handle", [] { throw ostrel::process::invalid_handle(); },
         last_error{-1, error_kind::internal}, "exception: invalid handle", untouched, false},
        {"bad_alloc", [] { throw std::bad_alloc(); }, last_error{-1, error_kind::internal},
         "exception: std::bad_alloc", untouched, false},
        {"not a standard exception", [] { throw 42; }, last_error{-1, error_kind::internal},
         "exception: Unknown exception", untouched, false},
    };
    for (const auto& r : rows) {
        // Writes 99 before it throws, which shows what the component does with a result already
        // written: it is replaced by false in the first two groups and left alone in the third.
        // The row is captured by reference, so this handler must not be called after its pass of
        // the loop.
        behaviour = [&](tVariant*, std::int32_t, result_ref result) {
            std::memset(&result->get(), 0, sizeof(tVariant));
            result->get().vt = VTYPE_I4;
            result->get().lVal = 99;
            r.raise();
        };
        log.clear();
        call_result result = host->call(u8"Чек", check_args());
        EXPECT_EQ(result.returned, r.returned) << r.what;
        EXPECT_EQ(result.value, r.result) << r.what;
        const auto& error = impl(*host).error;
        // Checked first and fatally, because the comparisons below read both optionals.
        ASSERT_EQ(error.has_value(), r.error.has_value()) << r.what;
        if (error) {
            EXPECT_EQ(error->code, r.error->code) << r.what;
            EXPECT_EQ(error->kind, r.error->kind) << r.what;
        }
        // Counts error records whatever their text, so an additional one with an unexpected
        // message would fail the row too.
        std::size_t error_records = 0;
        for (const auto& rec : log.records())
            if (rec.level == "error")
                ++error_records;
        EXPECT_EQ(error_records, r.record.empty() ? 0u : 1u) << r.what;
        if (!r.record.empty()) {
            EXPECT_EQ(log.count(r.record), 1u) << r.what;
        }
    }
    // The component stays usable.
    behaviour = nullptr;
    EXPECT_TRUE(host->call(u8"Чек", check_args()).boolean());
}

// The last error outlives calls to the method that reads it, refused or not, and reading does not
// clear it.
TEST_F(calls, get_last_error_reads_the_error_of_the_call_before) {
    behaviour = [](tVariant*, std::int32_t, result_ref) {
        throw ostrel::process::model_error(last_error{12, error_kind::kkm});
    };
    EXPECT_FALSE(host->call(u8"Чек", check_args()).boolean());

    // Refused for its argument count: still no effect on the last error.
    EXPECT_FALSE(host->call(u8"ПолучитьОшибку").returned);
    // The code 12 comes back as the result and the kind as the text "5" in the out-parameter. The
    // second read below gives the same code.
    auto first = host->call(u8"ПолучитьОшибку", {variant::empty()});
    EXPECT_TRUE(first.returned);
    EXPECT_EQ(first.integer(), 12);
    EXPECT_EQ(first.out(0), "5");
    auto again = host->call(u8"ПолучитьОшибку", {variant::empty()});
    EXPECT_EQ(again.integer(), 12);

    // Any other call empties it, refused or not.
    EXPECT_FALSE(host->call(u8"Ревизия", {variant::integer(1)}).returned);
    auto after = host->call(u8"ПолучитьОшибку", {variant::empty()});
    EXPECT_EQ(after.integer(), 0);
    EXPECT_EQ(after.out(0), "none");
    EXPECT_EQ(host->memory().live(), 0u);
    EXPECT_TRUE(host->faults().empty());
}

// A method called as a procedure gets no place for a result, so the handler sees an empty
// optional.
TEST_F(calls, call_as_proc) {
    auto done = host->call_proc(u8"Процедура", {variant::integer(3)});
    EXPECT_TRUE(done.returned);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_FALSE(handler_had_result);

    EXPECT_FALSE(host->call_proc(u8"Процедура", {variant::real(1.5)}).returned);
    EXPECT_EQ(log.count(refusal(567)), 1u);
    EXPECT_EQ(log.count("num: 0 vt: VTYPE_R8"), 1u);

    // An old error is planted and the handler then throws, to show how a procedure differs from a
    // function: the call returns false, but the exception does not become the last error.
    impl(*host).error = last_error{3, error_kind::http};
    behaviour = [](tVariant*, std::int32_t, result_ref) { throw std::runtime_error("boom"); };
    log.clear();
    // A string fits this parameter, so the arguments pass and the failure comes from the handler,
    // which is why no refusal is logged.
    EXPECT_FALSE(host->call_proc(u8"Процедура", {variant::string("x")}).returned);
    EXPECT_FALSE(impl(*host).error.has_value()); // emptied by the argument check, not set
    // A procedure call is logged with the position of the method, here 3, whereas CallAsFunc logs
    // the name.
    EXPECT_EQ(log.count("function: ostrel::component::CallAsProc num: 3"), 1u);
    EXPECT_EQ(refusals(log), 0u);
}

} // namespace
