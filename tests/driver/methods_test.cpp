// The driver methods as 1C drives them: the add-in loaded from its library,
// methods found by their Russian names and called with tVariant arguments.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::host::variant;

// Ends in a colon and a blank with nothing after them; the comparisons are exact, so the blank
// must stay.
const std::string internal_error = "Внутренная непредвиденная ошибка: ";
const std::string input_error = "Неожиданные входные параметры";

// Gets past the reading of the input, so a test that passes it sees what the method does next.
// Empty Positions and Payments are accepted.
const std::string valid_check = "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" "
                                "TaxationSystem=\"0\"/><Positions/><Payments/></CheckPackage>";
// Used with OperationFN, where it is accepted although AgentTypes and CashierINN are empty.
const std::string valid_fiscal =
    "<ParametersFiscal AgentTypes=\"\" IsAutomatic=\"0\" CashierName=\"Кассир\" CashierINN=\"\"/>";
// The common input of the shift, status, report and cash methods. Tests of unreadable input take
// away its Parameters element or change its root.
const std::string valid_input = "<InputParameters><Parameters CashierName=\"Кассир\"/></InputParameters>";

// Each test gets a fresh directory and a freshly loaded add-in, so settings, recorded errors and
// log lines do not carry over. Members are destroyed in reverse order, which lets the harness go
// before the directory that holds its log.
class DriverMethods : public ::testing::Test {
protected:
    // Answers of GetLastError: {value, text}.
    std::pair<std::int32_t, std::string> last_error() {
        auto r = h.call("ПолучитьОшибку", {variant::empty()});
        // EXPECT and not ASSERT, because the fatal form needs a function returning void and this
        // one returns a pair.
        EXPECT_TRUE(r.returned);
        return {r.integer(), r.out(0)};
    }

    // Runs after the test body has returned, when the results held in its locals are gone, and
    // before the fixture's members are destroyed. The count of live memory therefore has to be
    // zero while the harness can still be asked.
    void TearDown() override {
        EXPECT_EQ(h.memory().live(), 0u);
        EXPECT_TRUE(h.faults().empty());
    }

    ostrel::host::temp_cwd dir; // before the library: the log goes here
    ostrel::host::host_harness h;
};

// Ties a method's position to its two names, its parameter count and its defaults. The position is
// the row index, so the rows have to stay in the order in which the add-in lists its methods.
TEST_F(DriverMethods, FoundByRussianNameWithTheirParameters) {
    struct row {
        const char* ru;
        const char* en;
        long params;
    };
    const row rows[] = {
        {"ПолучитьРевизиюИнтерфейса", "GetInterfaceRevision", 0},
        {"ПолучитьОписание", "GetDescription", 1},
        {"ПолучитьОшибку", "GetLastError", 1},
        {"ПолучитьПараметры", "GetParameters", 1},
        {"ПолучитьДополнительныеДействия", "GetAdditionalActions", 1},
        {"ВыполнитьДополнительноеДействие", "DoAdditionalAction", 1},
        {"ТестУстройства", "DeviceTest", 2},
        {"УстановитьПараметр", "SetParameter", 2},
        {"Подключить", "Open", 1},
        {"Отключить", "Close", 1},
        {"ПолучитьПараметрыККТ", "GetDataKKT", 2},
        {"ОперацияФН", "OperationFN", 3},
        {"ОткрытьСмену", "OpenShift", 3},
        {"ЗакрытьСмену", "CloseShift", 3},
        {"СформироватьЧек", "ProcessCheck", 4},
        {"СформироватьЧекКоррекции", "ProcessCorrectionCheck", 3},
        {"НапечататьТекстовыйДокумент", "PrintTextDocument", 2},
        {"НапечататьЧекВнесенияВыемки", "CashInOutcome", 3},
        {"НапечататьОтчетБезГашения", "PrintXReport", 2},
        {"НапечататьКопиюЧека", "PrintCheckCopy", 2},
        {"ПолучитьТекущееСостояние", "GetCurrentStatus", 3},
        {"ОтчетОТекущемСостоянииРасчетов", "ReportCurrentStatusOfSettlements", 3},
        {"ОткрытьДенежныйЯщик", "OpenCashDrawer", 1},
        {"ПолучитьШиринуСтроки", "GetLineLength", 2},
    };
    // Asserted first because the loop below runs over 24 fixed positions.
    ASSERT_EQ(h.n_methods(), 24);
    for (long position = 0; position < 24; ++position) {
        const row& r = rows[position];
        SCOPED_TRACE(r.en);
        EXPECT_EQ(h.find_method(r.ru), position);
        // The English name is listed, as the next check shows, but looking a method up by it finds
        // nothing and gives -1.
        EXPECT_EQ(h.find_method(r.en), -1);
        // The second argument picks the language: 0 gives the English name and 1 the Russian.
        EXPECT_EQ(h.method_name(position, 0), r.en);
        EXPECT_EQ(h.method_name(position, 1), r.ru);
        EXPECT_EQ(h.n_params(position), r.params);
        EXPECT_TRUE(h.has_ret_val(position));
        for (long index = 0; index < r.params; ++index) {
            // The default is asked for inputs and outputs alike, and the answer is boolean false
            // even where the parameter itself is a string or a number.
            auto [done, value] = h.param_def_value(position, index);
            EXPECT_TRUE(done);
            EXPECT_EQ(value, variant::boolean(false));
        }
    }
}

TEST_F(DriverMethods, InterfaceRevision) {
    auto r = h.call("ПолучитьРевизиюИнтерфейса");
    ASSERT_TRUE(r.returned);
    // Compared as a whole variant, so the integer type is checked along with the number; most
    // other methods answer with a boolean.
    EXPECT_EQ(r.value, variant::integer(3003));
}

TEST_F(DriverMethods, DescriptionIsTheWholeDriverDescriptionText) {
    const std::string expected =
        "<DriverDescription Name=\"Острел\" Description=\"контрольно-кассовая машина ostrel протокол-3.0\" "
        "EquipmentType=\"ККТ\" IntegrationComponent=\"0\" DriverVersion=\"1.0.12\" LogIsEnabled=\"0\" "
        "DownloadURL=\"\"/>";
    // The second pass shows that the text is the same on a repeated call. The integer passed in
    // has to be replaced by the string both times.
    for (int i = 0; i < 2; ++i) {
        auto r = h.call("ПолучитьОписание", {variant::integer(5)});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(true));
        EXPECT_EQ(r.out(0), expected);
    }
}

TEST_F(DriverMethods, ParametersAreTheSettingsText) {
    const std::string expected =
        "<Settings><Page Caption=\"Подключение\"><Group Caption=\"адрес\">"
        "<Parameter Name=\"host\" Caption=\"host\" Description=\"IP адрес устройства\" TypeValue=\"String\"/>"
        "<Parameter Name=\"port\" Caption=\"IP порт\" Description=\"IP порт устройства\" "
        "TypeValue=\"Number\"/>"
        "</Group><Group Caption=\"аккаунт\">"
        "<Parameter Name=\"login\" Caption=\"логин\" Description=\"логин пользователя\" "
        "TypeValue=\"String\"/>"
        "<Parameter Name=\"password\" Caption=\"пароль\" Description=\"пароль пользователя\" "
        "TypeValue=\"String\"/></Group></Page></Settings>";
    auto before = h.call("ПолучитьПараметры", {variant::empty()});
    ASSERT_TRUE(before.returned);
    EXPECT_TRUE(before.boolean());
    EXPECT_EQ(before.out(0), expected);

    // Storing a host must not change the text: it describes which settings exist and does not
    // carry their current values.
    ASSERT_TRUE(
        h.call("УстановитьПараметр", {variant::string("host"), variant::string("10.0.0.1")}).boolean());
    EXPECT_EQ(h.call("ПолучитьПараметры", {variant::empty()}).out(0), expected);
}

// A refused setting still counts as a completed call: returned is true and the answer is false.
// The type must fit exactly, so port takes the integer 8080 but not the string "8080".
TEST_F(DriverMethods, SetParameterAcceptsKnownNamesWithFittingValues) {
    struct row {
        const char* name;
        variant value;
        bool accepted;
    };
    // The port rows stand on both sides of its limits: 1 and 65535 pass, 0 and 65536 do not. Names
    // are matched by case, so "Port" is unknown, while an empty host is accepted because its value
    // is checked for type and not for content.
    const row rows[] = {
        {"host", variant::string("10.0.0.1"), true},
        {"host", variant::string(""), true},
        {"host", variant::integer(1), false},
        {"port", variant::integer(8080), true},
        {"port", variant::integer(1), true},
        {"port", variant::integer(65535), true},
        {"port", variant::integer(0), false},
        {"port", variant::integer(-1), false},
        {"port", variant::integer(65536), false},
        {"port", variant::integer(INT32_MIN), false},
        {"port", variant::string("8080"), false},
        {"port", variant::boolean(true), false},
        {"Port", variant::integer(8080), false},
        {"login", variant::string("кассир"), true},
        {"password", variant::string("secret"), true},
        {"password", variant::boolean(false), false},
        {"Boolean", variant::boolean(true), true},
        {"Boolean", variant::integer(1), false},
        {"EquipmentType", variant::string("ККТ"), true},
        {"EquipmentType", variant::boolean(true), false},
        {"", variant::string("x"), false},
        {"hostname", variant::string("x"), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto result = h.call("УстановитьПараметр", {variant::string(r.name), r.value});
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.boolean(), r.accepted);
        // A refused value is no failure: nothing is recorded.
        EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
    }
    // The frame refuses a value of a type no setting takes before the call.
    EXPECT_FALSE(h.call("УстановитьПараметр", {variant::string("port"), variant::real(1.5)}).returned);
}

// Opens first with nothing set and then with the password alone missing. Both times the call
// completes with false and no recorded error, so the caller learns nothing more from GetLastError.
TEST_F(DriverMethods, OpenWithASettingMissingAnswersFalseWithoutAnError) {
    auto r = h.call("Подключить", {variant::empty()});
    ASSERT_TRUE(r.returned);
    EXPECT_FALSE(r.boolean());
    // The out-parameter for the device id is left as it came in when no device is opened.
    EXPECT_TRUE(r.args[0].is_empty());
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));

    for (const char* name : {"host", "login"})
        h.call("УстановитьПараметр", {variant::string(name), variant::string("x")});
    // Set outside the loop because port needs an integer; the string "x" would be refused and
    // leave a second setting missing.
    h.call("УстановитьПараметр", {variant::string("port"), variant::integer(80)});
    r = h.call("Подключить", {variant::empty()});
    ASSERT_TRUE(r.returned);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
}

TEST_F(DriverMethods, AdditionalActions) {
    auto actions = h.call("ПолучитьДополнительныеДействия", {variant::integer(3)});
    ASSERT_TRUE(actions.returned);
    EXPECT_TRUE(actions.boolean());
    // The out-parameter becomes a string of no characters, replacing the integer 3; it is not left
    // untouched or made empty.
    EXPECT_EQ(actions.args[0], variant::string(""));

    auto action = h.call("ВыполнитьДополнительноеДействие", {variant::string("Что-нибудь")});
    ASSERT_TRUE(action.returned);
    // An action name the driver does not act on gives false as a plain answer, with no error
    // recorded.
    EXPECT_EQ(action.value, variant::boolean(false));
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
}

// The first out-parameter gets a fixed text and the second is made empty, even when it came in as
// the string "true" or the boolean true. The inputs mix types to show that neither result depends
// on them.
TEST_F(DriverMethods, DeviceTestWritesBothOutParametersWhateverCameIn) {
    const std::vector<std::vector<variant>> inputs = {
        {variant::empty(), variant::empty()},
        {variant::string("было"), variant::string("true")},
        {variant::integer(1), variant::boolean(true)},
        {variant::real(2.5), variant::integer(7)},
    };
    for (const auto& input : inputs) {
        auto r = h.call("ТестУстройства", input);
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
        EXPECT_EQ(r.out(0), "Здесь должно быть описание результата выполнения теста");
        EXPECT_TRUE(r.args[1].is_empty());
    }
}

TEST_F(DriverMethods, LineLengthForAnyDeviceId) {
    // No device is open, and the ids include a word, an empty string and one with a quote and a
    // backslash. The width is 42 for all four, so the id is not looked up here.
    for (const char* id : {"7", "x", "", "a\"b\\c"}) {
        auto r = h.call("ПолучитьШиринуСтроки", {variant::string(id), variant::string("in")});
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
        EXPECT_EQ(r.args[1], variant::integer(42));
    }
    // The log shows the id in quotes, with quotes and backslashes inside it escaped: a"b\c appears
    // as "a\"b\\c". A count of 1 means one line per call.
    auto log = h.log();
    const std::string name = "function: ostrel::proto::proto_device::get_line_length ";
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"7\""), 1u);
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"x\""), 1u);
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"\""), 1u);
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"a\\\"b\\\\c\""), 1u);
}

// Closing is answered with true whether the id is a word, a number or empty, so a caller may close
// a device that was not opened.
TEST_F(DriverMethods, CloseOfNoOpenDeviceSucceeds) {
    for (const char* id : {"abc", "1", ""}) {
        auto r = h.call("Отключить", {variant::string(id)});
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
    }
}

// Here the input can be read, and the call fails because no device is open. This is a failed call,
// with returned false and the internal error recorded, unlike a completed call that answers false.
TEST_F(DriverMethods, DeviceMethodsWithNoOpenDeviceFailAsInternal) {
    struct row {
        const char* method;
        std::vector<variant> args;
        // 0 means that the method has no out-parameter to check; argument 0 is the device id in
        // all these rows, so it cannot be mistaken for one.
        std::size_t untouched; // the out-parameter that must stay as passed
    };
    // A recognisable marker: finding it unchanged after the call proves that the out-parameter was
    // not written.
    const variant passed = variant::string("as passed");
    const row rows[] = {
        {"ПолучитьПараметрыККТ", {variant::string("1"), passed}, 1},
        {"ОткрытьСмену", {variant::string("1"), variant::string(valid_input), passed}, 2},
        {"ЗакрытьСмену", {variant::string("1"), variant::string(valid_input), passed}, 2},
        {"ПолучитьТекущееСостояние", {variant::string("1"), variant::string(valid_input), passed}, 2},
        {"ОтчетОТекущемСостоянииРасчетов", {variant::string("1"), variant::string(valid_input), passed}, 2},
        {"СформироватьЧек",
         {variant::string("1"), variant::boolean(false), variant::string(valid_check), passed},
         3},
        {"НапечататьЧекВнесенияВыемки",
         {variant::string("1"), variant::string(valid_input), variant::integer(5)},
         0},
        {"НапечататьОтчетБезГашения", {variant::string("1"), variant::string(valid_input)}, 0},
        {"НапечататьКопиюЧека", {variant::string("1"), variant::string("12")}, 0},
        {"ОткрытьДенежныйЯщик", {variant::string("1")}, 0},
        {"НапечататьТекстовыйДокумент",
         {variant::string("1"), variant::string("<Document><Positions/></Document>")},
         0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        auto result = h.call(r.method, r.args);
        EXPECT_FALSE(result.returned);
        if (r.untouched != 0) {
            EXPECT_EQ(result.args[r.untouched], passed);
        }
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error));
    }
}

// In each row the XML lacks something the method needs and the device id names no open device, so
// the recorded error tells which was noticed first. The input error means that the XML was. The
// texts themselves are well formed; malformed ones fail differently, as the next test shows.
TEST_F(DriverMethods, InputIsReadBeforeTheDeviceIsLookedUp) {
    const variant passed = variant::string("as passed");
    struct row {
        const char* method;
        std::vector<variant> args;
    };
    const row rows[] = {
        {"ОткрытьСмену", {variant::string("x"), variant::string("<InputParameters/>"), passed}},
        {"ПолучитьТекущееСостояние",
         {variant::string("x"), variant::string("<Other><Parameters/></Other>"), passed}},
        {"СформироватьЧек",
         {variant::string("x"), variant::boolean(true), variant::string("<Check/>"), passed}},
        {"СформироватьЧекКоррекции", {variant::string("x"), variant::string("<CheckPackage/>"), passed}},
        {"НапечататьТекстовыйДокумент", {variant::string("x"), variant::string("<Document/>")}},
        {"ОперацияФН", {variant::string("x"), variant::integer(1), variant::string("<ParametersFiscal/>")}},
        {"НапечататьЧекВнесенияВыемки", {variant::string("x"), variant::string("<I/>"), variant::real(1.5)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        auto result = h.call(r.method, r.args);
        // Unlike the failure of a missing device, bad input ends in a completed call that answers
        // false.
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.value, variant::boolean(false));
        // Skips the rows whose last argument is an input, such as the amount of CashInOutcome; for
        // the others the marker must still be there.
        if (r.args.back() == passed) {
            EXPECT_EQ(result.args.back(), passed);
        }
        EXPECT_EQ(last_error(), std::make_pair(-1, input_error));
    }
    // Input errors are kept for GetLastError and are not reported to the connection as well.
    EXPECT_TRUE(h.connection().errors.empty());
}

TEST_F(DriverMethods, MalformedOrTooDeepXmlIsAnInternalError) {
    // 200000 opening tags of 17 characters make about 3.4 million characters, none of them closed.
    // A reader that recursed once per level without a limit could run out of stack on this, so the
    // depth has to be refused as an error.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<InputParameters>";
    // Nesting behind an instruction that "<?>" opens and a later "?>" ends.
    for (const std::string& text : {std::string("<InputParameters><Parameters>"), deep, "<?>?>" + deep}) {
        auto r = h.call("ПолучитьТекущееСостояние",
                        {variant::string("1"), variant::string(text), variant::empty()});
        // The call itself fails here, while XML that parses but lacks an element gives a completed
        // call and the input error.
        EXPECT_FALSE(r.returned);
        EXPECT_TRUE(r.args[2].is_empty());
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error));
    }
}

// This method needs no open device: with readable input it answers false, records no error and
// leaves the out-parameter alone. The log is what shows that the input arrived.
TEST_F(DriverMethods, CorrectionCheckReadsItsInputAndAnswersFalse) {
    auto r = h.call("СформироватьЧекКоррекции",
                    {variant::string("9"), variant::string(valid_check), variant::string("as passed")});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(false));
    EXPECT_EQ(r.args[2], variant::string("as passed"));
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));

    auto log = h.log();
    EXPECT_EQ(ostrel::host::log_count(
                  log, "function: ostrel::proto::proto3_device::process_correction_check \"9\""),
              1u);
    // The check's XML has to appear in the log unaltered, its quotes not escaped, and once.
    EXPECT_EQ(ostrel::host::log_count(log, valid_check), 1u);
}

// Types 1, 2 and 3 are answered with true although nothing is carried out; the caller hears of it
// through an error report on the connection. Other types are answered with false and leave neither
// a report nor a recorded error.
TEST_F(DriverMethods, OperationFnReportsUnsupportedFiscalOperations) {
    for (std::int32_t type : {1, 2, 3}) {
        auto r = h.call("ОперацияФН",
                        {variant::string("1"), variant::integer(type), variant::string(valid_fiscal)});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(true));
    }
    ASSERT_EQ(h.connection().errors.size(), 3u);
    for (const auto& report : h.connection().errors) {
        EXPECT_EQ(report.code, 1007);
        EXPECT_EQ(report.source, "ККМ Острел");
        EXPECT_EQ(report.description, "функционал не поддерживается");
        EXPECT_EQ(report.scode, 0);
    }
    for (std::int32_t type : {0, 4, -1}) {
        auto r = h.call("ОперацияФН",
                        {variant::string("x"), variant::integer(type), variant::string(valid_fiscal)});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(false));
        EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
    }
    // Still the three from the first loop, so types 0, 4 and -1 added none.
    EXPECT_EQ(h.connection().errors.size(), 3u);
}

// The answers are ignored because no device is open and both calls fail. The log line is written
// before that, and it shows how the amount was read: 150 from an integer and 99.95 from a double,
// without extra digits.
TEST_F(DriverMethods, CashInOutcomeTakesAnIntegerOrADoubleAmount) {
    h.call("НапечататьЧекВнесенияВыемки",
           {variant::string("1"), variant::string(valid_input), variant::integer(150)});
    h.call("НапечататьЧекВнесенияВыемки",
           {variant::string("2"), variant::string(valid_input), variant::real(99.95)});
    auto log = h.log();
    const std::string name = "function: ostrel::proto::proto_device::cash_in_outcome ";
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"1\" amount: 150"), 1u);
    EXPECT_EQ(ostrel::host::log_count(log, name + "\"2\" amount: 99.95"), 1u);
}

TEST_F(DriverMethods, GetLastErrorWithNothingRecordedTwice) {
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));

    // Fails for want of an open device and so leaves an error to ask for. Reading it twice shows
    // that the answer does not use it up.
    h.call("ОткрытьДенежныйЯщик", {variant::string("1")});
    EXPECT_EQ(last_error(), std::make_pair(-1, internal_error));
    EXPECT_EQ(last_error(), std::make_pair(-1, internal_error));
}

} // namespace
