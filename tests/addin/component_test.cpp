/*
 * Drives one component object directly through a host wrapper and checks what each call returns,
 * what it logs and what stays allocated. Most tests build a host with make in one of four
 * lifecycle states, run a call and read the records caught by a log_capture. A refusal shows up as
 * a record ending in a number that names the check which fired, so the expected numbers tie these
 * tests to the layout of the component's source. The component's table source and the C locale are
 * shared by the whole process, so the tests that change them put them back.
 */
#include "addin/component.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "tests/support/platform.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::host::component_host;
using ostrel::host::log_capture;
using ostrel::host::variant;

std::string refusal(int line) {
    return "function: ostrel::component::fatal line: " + std::to_string(line);
}

// Counts refusals from whatever check, where refusal names a single one. Used together they show
// that the expected check fired and no second one did.
std::size_t refusals(const log_capture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records())
        if (r.message.rfind("function: ostrel::component::fatal line: ", 0) == 0)
            ++n;
    return n;
}

// The states are rungs of a ladder: created has neither connection nor memory manager, no_memory
// has the connection only, started has both, and ended has had both and then gone through Done.
enum class state { created, no_memory, started, ended };

// Climbs only as far as the requested state needs: no_memory stops after init, ended runs init,
// set_mem_manager and done. The steps use EXPECT because gtest's ASSERT macros return without a
// value and cannot stand in a function that returns one.
std::unique_ptr<component_host> make(state s) {
    // The host gets the deleter along with the object, so the plain new here is matched by a plain
    // delete.
    auto host = std::make_unique<component_host>(new ostrel::component, [](IComponentBase* p) { delete p; });
    if (s != state::created) {
        EXPECT_TRUE(host->init());
    }
    if (s == state::started || s == state::ended) {
        EXPECT_TRUE(host->set_mem_manager());
    }
    if (s == state::ended)
        host->done();
    return host;
}

// The downcast holds because make puts an ostrel::component in the host. It opens the tables and
// pointers that the 1C interface does not show. The reference is good only while the host lives.
ostrel::component& impl(component_host& host) {
    return *static_cast<ostrel::component*>(host.object());
}

// Makes a non-null address that must never be read. Callers pass values such as 1, 0x40 or 0xFFFE,
// and the call has to turn them down by value alone.
template <class T>
T* small_pointer(std::uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

// Each row starts from a state that meets every condition but the one under test. Where several
// are unmet, the expected number fixes the order of the checks: GetPropName in the created state
// lacks both connection and memory manager, yet must stop at 161 (connection) and not at 162
// (memory).
TEST(component, refusals_of_the_property_side) {
    using call = std::function<long(component_host&)>;
    struct row {
        const char* what;
        state at;
        call run;
        long expected;
        int line; // 0: no refusal record
    };
    // These three helpers return the call itself, to be run later on the row's own host. They copy
    // their arguments, since the helper's parameters are gone by then. An optional name or a pair
    // is cut down to 1 or 0 to fit the common long result.
    auto prop_name = [](long pos, long alias) {
        return [=](component_host& h) -> long { return h.prop_name(pos, alias) ? 1 : 0; };
    };
    auto get = [](long pos) { return [=](component_host& h) -> long { return h.prop_val(pos).first; }; };
    auto set = [](long pos, variant v) {
        return [=](component_host& h) -> long { return h.set_prop_val(pos, v); };
    };
    // The lookup rows expect -1 on failure because 0 is a valid position; the other refusals
    // expect 0. An expected line of 0 also covers a quiet failure: FindProp with a bad name
    // pointer gives -1 and no refusal record.
    const row rows[] = {
        {"Init, pointer below 0xFFFF", state::created,
         [](component_host& h) -> long { return h.object()->Init(small_pointer<void>(0xFFFE)); }, 0, 50},
        {"Init, null", state::created, [](component_host& h) -> long { return h.object()->Init(nullptr); }, 0,
         50},
        {"setMemManager, small", state::created,
         [](component_host& h) -> long { return h.object()->setMemManager(small_pointer<void>(1)); }, 0, 83},
        {"RegisterExtensionAs, no connection", state::created,
         [](component_host& h) -> long { return h.register_extension().has_value(); }, 0, 114},
        {"RegisterExtensionAs, no memory manager", state::no_memory,
         [](component_host& h) -> long { return h.register_extension().has_value(); }, 0, 115},
        {"RegisterExtensionAs, bad out pointer", state::started,
         [](component_host& h) -> long {
             return h.object()->RegisterExtensionAs(small_pointer<WCHAR_T*>(0x10));
         },
         0, 116},
        {"FindProp, no connection", state::created,
         [](component_host& h) { return h.find_prop(u8"ОстрелРазрешено"); }, -1, 140},
        {"FindProp, no memory manager", state::no_memory,
         [](component_host& h) { return h.find_prop(u8"ОстрелРазрешено"); }, -1, 141},
        {"FindProp, Russian name", state::started,
         [](component_host& h) { return h.find_prop(u8"ОстрелРазрешено"); }, 0, 0},
        {"FindProp, English name", state::started,
         [](component_host& h) { return h.find_prop("OstrelEnabled"); }, -1, 152},
        {"FindProp, lower case", state::started,
         [](component_host& h) { return h.find_prop(u8"остреларазрешено"); }, -1, 152},
        {"FindProp, bad name pointer", state::started,
         [](component_host& h) { return h.object()->FindProp(small_pointer<const WCHAR_T>(0x100)); }, -1, 0},
        {"FindProp after Done", state::ended,
         [](component_host& h) { return h.find_prop(u8"ОстрелРазрешено"); }, -1, 140},
        {"GetPropName, no connection", state::created, prop_name(0, 0), 0, 161},
        {"GetPropName, no memory manager", state::no_memory, prop_name(0, 0), 0, 162},
        {"GetPropName, position 1", state::started, prop_name(1, 0), 0, 163},
        {"GetPropName, position -1", state::started, prop_name(-1, 0), 0, 163},
        {"GetPropName, alias 2", state::started, prop_name(0, 2), 0, 166},
        {"GetPropName, alias -1", state::started, prop_name(0, -1), 0, 166},
        {"GetPropName, alias 1", state::started, prop_name(0, 1), 1, 0},
        {"GetPropVal, null", state::started,
         [](component_host& h) -> long { return h.object()->GetPropVal(0, nullptr); }, 0, 188},
        {"GetPropVal, small pointer", state::started,
         [](component_host& h) -> long { return h.object()->GetPropVal(0, small_pointer<tVariant>(0x40)); },
         0, 188},
        {"GetPropVal, no connection", state::created, get(0), 0, 191},
        {"GetPropVal, no memory manager", state::no_memory, get(0), 0, 192},
        {"GetPropVal, position 5", state::started, get(5), 0, 193},
        {"SetPropVal, no connection", state::created, set(0, variant::boolean(true)), 0, 255},
        {"SetPropVal, no memory manager needed", state::no_memory, set(0, variant::boolean(true)), 1, 0},
        {"SetPropVal, position 1", state::started, set(1, variant::boolean(true)), 0, 256},
        {"SetPropVal, null", state::started,
         [](component_host& h) -> long { return h.object()->SetPropVal(0, nullptr); }, 0, 257},
        {"SetPropVal, VTYPE_I4 for a boolean", state::started, set(0, variant::integer(1)), 0, 262},
        {"SetPropVal, VTYPE_PWSTR for a boolean", state::started, set(0, variant::string("1")), 0, 262},
        {"IsPropReadable, no connection", state::created,
         [](component_host& h) -> long { return h.is_prop_readable(0); }, 0, 295},
        {"IsPropReadable, position 1", state::started,
         [](component_host& h) -> long { return h.is_prop_readable(1); }, 0, 296},
        {"IsPropWritable, no connection", state::created,
         [](component_host& h) -> long { return h.is_prop_writable(0); }, 0, 305},
        {"IsPropWritable, position -1", state::started,
         [](component_host& h) -> long { return h.is_prop_writable(-1); }, 0, 306},
        {"IsPropReadable", state::started, [](component_host& h) -> long { return h.is_prop_readable(0); }, 1,
         0},
        {"IsPropWritable", state::started, [](component_host& h) -> long { return h.is_prop_writable(0); }, 1,
         0},
    };
    // Every row gets a new host, so a property set by one row cannot reach the next. The capture
    // is made after make, which keeps the setup's own records out of the counts.
    for (const auto& r : rows) {
        auto host = make(r.at);
        log_capture log;
        EXPECT_EQ(r.run(*host), r.expected) << r.what;
        EXPECT_EQ(refusals(log), r.line ? 1u : 0u) << r.what;
        if (r.line) {
            // The total above would accept one refusal from the wrong check. This pins its number,
            // so position 1 for IsPropReadable must stop at 296, not at the connection check 295.
            EXPECT_EQ(log.count(refusal(r.line)), 1u) << r.what;
        }
        // Holds for rows that succeed too: the name fetched with alias 1 must have been given back
        // by the time the call returns.
        EXPECT_EQ(host->memory().live(), 0u) << r.what;
        EXPECT_TRUE(host->faults().empty()) << r.what;
    }
}

// Reaches refusals that the table as built does not trigger, by altering its single entry behind
// the interface. Position, connection and memory are all in order here, so only the altered field
// can cause the refusal.
TEST(component, refusals_of_a_property_that_forbids_or_mismatches) {
    struct row {
        const char* what;
        std::function<void(ostrel::ctp::prop_item&)> change;
        bool set;
        int line;
    };
    const row rows[] = {
        {"not readable", [](auto& p) { p.readable = 0; }, false, 198},
        {"not writable", [](auto& p) { p.writable = 0; }, true, 266},
        {"value of another alternative", [](auto& p) { p.value = std::int32_t{1}; }, false, 248},
        {"type 5 is never read", [](auto& p) { p.type = 5; }, false, 248},
    };
    for (const auto& r : rows) {
        auto host = make(state::started);
        // Must come after make, because the property table is empty until init has run. With an
        // empty table at(0) throws instead of touching memory that is not there.
        r.change(impl(*host).props.at(0));
        log_capture log;
        if (r.set) {
            EXPECT_FALSE(host->set_prop_val(0, variant::boolean(false))) << r.what;
        } else
            EXPECT_EQ(host->prop_val(0), std::make_pair(false, variant::empty())) << r.what;
        // The value mismatch and type 5 both end at 248, while the two permission flags have
        // checks of their own: 198 for reading and 266 for writing.
        EXPECT_EQ(log.count(refusal(r.line)), 1u) << r.what;
    }
}

TEST(component, property_get_and_set_with_type_fit) {
    auto host = make(state::started);
    EXPECT_EQ(host->n_props(), 1);
    EXPECT_EQ(host->prop_val(0), std::make_pair(true, variant::boolean(true)));
    EXPECT_TRUE(host->set_prop_val(0, variant::boolean(false)));
    EXPECT_EQ(host->prop_val(0), std::make_pair(true, variant::boolean(false)));
    EXPECT_FALSE(host->set_prop_val(0, variant::integer(1)));
    // The refused integer must not have changed the stored value: it was set to false two steps
    // earlier and still reads false.
    EXPECT_EQ(host->prop_val(0), std::make_pair(true, variant::boolean(false)));

    // Any non-zero byte is true.
    tVariant raw;
    std::memset(&raw, 0, sizeof raw);
    raw.vt = VTYPE_BOOL;
    const unsigned char two = 2;
    // The byte is copied in because assigning 2 to a bool member would store true as 1, and the
    // test would no longer show how a raw 2 is taken.
    std::memcpy(&raw.bVal, &two, 1);
    EXPECT_TRUE(host->object()->SetPropVal(0, &raw));
    EXPECT_EQ(host->prop_val(0), std::make_pair(true, variant::boolean(true)));

    // A refused read leaves the value empty, whatever it held before.
    std::memset(&raw, 0, sizeof raw);
    raw.vt = VTYPE_R8;
    raw.dblVal = 2.5;
    // With one property, position 5 is out of range. The variant is loaded with 2.5 beforehand so
    // that a call which merely returned false and left it alone would fail the next two checks.
    EXPECT_FALSE(host->object()->GetPropVal(5, &raw));
    EXPECT_EQ(raw.vt, VTYPE_EMPTY);
    EXPECT_EQ(raw.dblVal, 0.0);
}

TEST(component, property_names_and_their_trace) {
    auto host = make(state::started);
    log_capture log;
    EXPECT_EQ(host->prop_name(0, 0), "OstrelEnabled");
    EXPECT_EQ(host->prop_name(0, 1), u8"ОстрелРазрешено");
    // Two calls were made, so the position record and the unquoted English name are each expected
    // twice, whichever alias was asked for. The quoted form follows the name returned, hence once
    // per language.
    EXPECT_EQ(log.count("function: ostrel::component::GetPropName num: 0"), 2u);
    EXPECT_EQ(log.count(">> OstrelEnabled"), 2u);
    EXPECT_EQ(log.count(">> \"OstrelEnabled\""), 1u);
    EXPECT_EQ(log.count(u8">> \"ОстрелРазрешено\""), 1u);
    EXPECT_EQ(host->memory().live(), 0u);
    EXPECT_TRUE(host->faults().empty());
}

// The version is available before Init, while the property count goes from 0 to 1 with Init and
// stays 1 after Done. The extension name needs a live connection and memory manager.
TEST(component, version_count_extension_in_every_state) {
    auto created = make(state::created);
    EXPECT_EQ(created->info(), 3003);
    EXPECT_EQ(created->n_props(), 0);
    auto started = make(state::started);
    EXPECT_EQ(started->info(), 3003);
    EXPECT_EQ(started->n_props(), 1);
    EXPECT_EQ(started->register_extension(), "KolvatOstrel");
    // The name has 12 characters. With its terminator that is 13 units of two bytes, so the
    // component must ask for 26 bytes.
    EXPECT_EQ(started->memory().requests.back(), 26u);
    auto ended = make(state::ended);
    EXPECT_EQ(ended->info(), 3003);
    EXPECT_EQ(ended->n_props(), 1);
    log_capture log;
    EXPECT_FALSE(ended->register_extension());
    EXPECT_EQ(log.count(refusal(114)), 1u);
    EXPECT_TRUE(started->faults().empty());
}

TEST(component, extension_copy_refused_by_1c) {
    auto host = make(state::started);
    // Refuses allocations from here on. The host is already started, so both calls pass their
    // state checks and fail only where they copy the text into 1C memory.
    host->memory().refuse_after = 0;
    log_capture log;
    EXPECT_FALSE(host->register_extension());
    EXPECT_EQ(log.count(refusal(124)), 1u);
    EXPECT_FALSE(host->prop_name(0, 0));
    EXPECT_EQ(log.count(refusal(179)), 1u);
}

TEST(component, done_forgets_connection_and_memory_keeps_tables) {
    auto host = make(state::started);
    // The reference stays valid across done, which clears the object but does not destroy it. That
    // lets the test look at the same object before and after.
    auto& data = impl(*host);
    ASSERT_NE(data.device.connection, nullptr);
    ASSERT_NE(data.invoke.memory, nullptr);
    host->done();
    EXPECT_EQ(data.connection, nullptr);
    EXPECT_EQ(data.memory, nullptr);
    // The device and invoke parts hold pointers of their own, so clearing only the component's two
    // would leave these pointing at a host that has been let go.
    EXPECT_EQ(data.device.connection, nullptr);
    EXPECT_EQ(data.invoke.memory, nullptr);
    EXPECT_EQ(data.props.size(), 1u);
    // Init and setMemManager bring it back.
    EXPECT_TRUE(host->start());
    // FindProp refuses without a connection and also without a memory manager, so one successful
    // lookup proves that both are back.
    EXPECT_EQ(host->find_prop(u8"ОстрелРазрешено"), 0);
}

TEST(component, init_out_of_memory_reports_bad_alloc_and_keeps_connection) {
    // method_source is static and outlives the test. The guard saves it before the replacement and
    // restores it on scope exit, also when an ASSERT returns early; otherwise later tests would
    // call init with a source that throws.
    struct source_guard {
        ostrel::component_impl::table_source saved = ostrel::component_impl::method_source;
        ~source_guard() { ostrel::component_impl::method_source = saved; }
    } guard;
    ostrel::component_impl::method_source =
        [](ostrel::proto::proto3_invoke*) -> std::vector<ostrel::ctp::method_item> {
        throw std::bad_alloc();
    };
    // Has to be the created state: make runs init for the others and would hit the throwing source
    // before the capture exists.
    auto host = make(state::created);
    log_capture log;
    EXPECT_FALSE(host->init());
    EXPECT_EQ(log.count(refusal(72)), 1u);
    // Stops the test if nothing was reported, since the next line indexes the first entry.
    ASSERT_EQ(host->connection().errors.size(), 1u);
    const auto& report = host->connection().errors[0];
    EXPECT_EQ(report.code, 1006);
    EXPECT_EQ(report.source, u8"ККМ Острел");
    EXPECT_EQ(report.description, "Bad Alloc");
    EXPECT_EQ(report.scode, 8);
    // The connection stays: the position check, not the connection check, refuses.
    EXPECT_FALSE(host->is_prop_readable(0));
    // Refusal 295 would mean a lost connection. Getting 296 for position 0 also shows that the
    // failed init left no property there.
    EXPECT_EQ(log.count(refusal(296)), 1u);
}

TEST(component, set_locale_limits) {
    // Copied into a string because a later setlocale call may overwrite the buffer behind the
    // returned pointer. With a null name setlocale only reports the current locale.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    auto host = make(state::created);
    host->set_locale(ostrel::test::platform::known_locale);
    const std::string set = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(set, ostrel::test::platform::known_locale);

    struct row {
        const char* what;
        std::string name;
    };
    const row unchanged[] = {
        {"64 characters", std::string(64, 'C')},
        {"Cyrillic letter", u8"ru_RU.UTF-8Я"},
        {"empty", ""},
    };
    // Leaves the locale set by the first half, so that the names below are compared against a
    // fixed starting point and any change by the component shows.
    std::setlocale(LC_ALL, "C");
    for (const auto& r : unchanged) {
        host->set_locale(r.name);
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C") << r.what;
    }
    // SetLocale returns nothing to compare. A null and a small non-null pointer simply have to
    // come back without being read.
    host->object()->SetLocale(nullptr);
    host->object()->SetLocale(small_pointer<const WCHAR_T>(0x20));
    // The locale belongs to the process, so the following tests would run under "C" without this.
    std::setlocale(LC_ALL, before.c_str());
}

} // namespace
