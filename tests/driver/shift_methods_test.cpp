// OpenShift, CloseShift, GetCurrentStatus, ReportCurrentStatusOfSettlements,
// PrintXReport, CashInOutcome and OpenCashDrawer through the host harness
// against the register emulator.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver/register_support.h"
#include "tests/support/platform.h"

namespace {

using namespace ostrel::test;
using ostrel::emulator::backlog_state;

// Runs the shift, report, cash and drawer methods on a device that is already open and checks the
// returned XML in full, the requests sent and the state the emulator is left in. Set-up fixes the
// emulator's state, and the figures in the expected texts follow from it. A test then changes that
// state or queues a script that spoils an answer, and makes its call with the fixture's id. State
// carries over from one row of a table to the next, so a row either sets what it needs or counts
// on the rows before it. Methods with an output argument get a marker in it, which a failed call
// must leave alone.
const char* const clock_text = "2022-03-31T10:15:00";

class ShiftMethods : public register_test {
protected:
    void SetUp() override {
        reg.modify([](register_state& st) {
            st.clock = clock_text;
            st.shift_open = true;
            st.shift_number = 7;
            st.ticket_number = 120;
            st.document_number = 300;
            st.check_number = 5;
            // Held in hundredths: 123450 is written as 1234.50 in the answers.
            st.cash_cents = 123450;
        });
        id = open();
        // Opening has just sent its own Information request; dropping it lets the tests compare
        // the request list exactly.
        reg.clear_requests();
    }

    // A method with DeviceID, InputParameters and OutputParameters.
    ostrel::host::call_result call_output(const char* method, const std::string& input = input_parameters,
                                          const std::string& device = {}) {
        // An empty device means the fixture's own id, so an empty DeviceID cannot be passed
        // through this helper; the test of unknown ids calls h directly for that reason.
        return h.call(method, {variant::string(device.empty() ? id : device), variant::string(input),
                               variant::string("as passed")});
    }

    // Goes on after a failed check. When the call failed, the caller is left comparing with the
    // marker "as passed", and the text shows up in its message.
    std::string output_of(const char* method) {
        auto r = call_output(method);
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(true));
        return r.args.at(2).as_string();
    }

    // The ASSERT leaves this helper only, and the calling test runs on. The error is asked of h,
    // so the result passed in has to come from the latest call on h.
    void expect_failure(const ostrel::host::call_result& r, std::int32_t value, const std::string& text) {
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(false));
        EXPECT_EQ(last_error(), std::make_pair(value, text));
    }

    std::string id;
};

TEST_F(ShiftMethods, StatusAndSettlementsAreWrittenWhole) {
    struct row {
        const char* what;
        bool shift_open;
        // No value means that the answer has no backlog element at all, which is a different case
        // from an element whose counter is 0.
        std::optional<backlog_state> backlog;
        std::string status;
        std::string settlements;
    };
    // ShiftState is "2" for an open shift and "1" for a closed one. The number and time of the
    // first backlog document are written only for a counter above 0: the last row's register holds
    // document 101, yet the output stops at the counter.
    const row rows[] = {
        {"open shift, no backlog", true, std::nullopt,
         "<OutputParameters><Parameters ShiftNumber=\"7\" ShiftClosingCheckNumber=\"120\" ShiftState=\"2\" "
         "CheckNumber=\"5\" CashBalance=\"1234.50\" BacklogDocumentsCounter=\"0\"/></OutputParameters>",
         "<OutputParameters><Parameters ShiftState=\"2\" CashBalance=\"1234.50\" "
         "BacklogDocumentsCounter=\"0\"/></OutputParameters>"},
        {"closed shift, backlog of 3", false, backlog_state{3, 101, "2022-03-30T09:00:05"},
         "<OutputParameters><Parameters ShiftNumber=\"7\" ShiftClosingCheckNumber=\"120\" ShiftState=\"1\" "
         "CheckNumber=\"5\" CashBalance=\"1234.50\" BacklogDocumentsCounter=\"3\" "
         "BacklogDocumentFirstNumber=\"101\" BacklogDocumentFirstDateTime=\"2022-03-30T09:00:05\"/>"
         "</OutputParameters>",
         "<OutputParameters><Parameters ShiftState=\"1\" CashBalance=\"1234.50\" "
         "BacklogDocumentsCounter=\"3\" "
         "BacklogDocumentFirstNumber=\"101\" BacklogDocumentFirstDateTime=\"2022-03-30T09:00:05\"/>"
         "</OutputParameters>"},
        {"backlog element with counter 0", true, backlog_state{0, 101, "2022-03-30T09:00:05"},
         "<OutputParameters><Parameters ShiftNumber=\"7\" ShiftClosingCheckNumber=\"120\" ShiftState=\"2\" "
         "CheckNumber=\"5\" CashBalance=\"1234.50\" BacklogDocumentsCounter=\"0\"/></OutputParameters>",
         "<OutputParameters><Parameters ShiftState=\"2\" CashBalance=\"1234.50\" "
         "BacklogDocumentsCounter=\"0\"/></OutputParameters>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        reg.modify([&r](register_state& st) {
            st.shift_open = r.shift_open;
            st.backlog = r.backlog;
        });
        reg.clear_requests();
        EXPECT_EQ(output_of("ПолучитьТекущееСостояние"), r.status);
        // The settlements report is a cut of the same Status answer: state, cash and backlog,
        // without the shift and check numbers.
        EXPECT_EQ(output_of("ОтчетОТекущемСостоянииРасчетов"), r.settlements);
        // Neither prints anything: one Status request each.
        EXPECT_EQ(request_roots(), (std::vector<std::string>{"Status", "Status"}));
    }
}

// The decimal sign is taken at the time of each call and not kept from opening: the same device
// writes 1234.50, then 1234,50, according to the locale in force.
TEST_F(ShiftMethods, AmountsFollowTheLocaleOfTheCRuntime) {
    h.set_locale(ostrel::test::platform::comma_locale);
    const std::string status = output_of("ПолучитьТекущееСостояние");
    const std::string settlements = output_of("ОтчетОТекущемСостоянииРасчетов");
    // Set back before the last call below, which expects the point again.
    h.set_locale("C");
    EXPECT_NE(status.find(" CashBalance=\"1234,50\" "), std::string::npos) << status;
    EXPECT_NE(settlements.find(" CashBalance=\"1234,50\" "), std::string::npos) << settlements;
    EXPECT_NE(output_of("ПолучитьТекущееСостояние").find(" CashBalance=\"1234.50\" "), std::string::npos);
}

TEST_F(ShiftMethods, OpenShiftWritesTheNewShift) {
    // Set-up leaves shift 7 open. It is closed here in the emulator's state alone, so that the
    // method opens shift 8.
    reg.modify([](register_state& st) { st.shift_open = false; });
    EXPECT_EQ(output_of("ОткрытьСмену"),
              "<OutputParameters><Parameters ShiftNumber=\"8\" "
              "DateTime=\"2022-03-31T10:15:00\" ShiftState=\"2\"/></OutputParameters>");
    // The whole output comes from the answer to OpenShift itself; no Status request follows it.
    EXPECT_EQ(request_roots(), (std::vector<std::string>{"OpenShift"}));
    EXPECT_TRUE(reg.state().shift_open);
}

TEST_F(ShiftMethods, CloseShiftMapsTheCountersToOperationTypes) {
    const std::string counters_part =
        // 1C's type 1 is the register's code 2 (sale), 2 is 3, 3 is 0, 4 is 1.
        "<CountersOperationType1 CheckCount=\"3\" TotalChecksAmount=\"300.00\" CorrectionCheckCount=\"0\" "
        "TotalCorrectionChecksAmount=\"0.00\"/>"
        "<CountersOperationType2 CheckCount=\"4\" TotalChecksAmount=\"1.23\" CorrectionCheckCount=\"0\" "
        "TotalCorrectionChecksAmount=\"0.00\"/>"
        "<CountersOperationType3 CheckCount=\"1\" TotalChecksAmount=\"10.00\" CorrectionCheckCount=\"0\" "
        "TotalCorrectionChecksAmount=\"0.00\"/>"
        "<CountersOperationType4 CheckCount=\"2\" TotalChecksAmount=\"20.50\" CorrectionCheckCount=\"0\" "
        "TotalCorrectionChecksAmount=\"0.00\"/>"
        "</Parameters></OutputParameters>";
    struct row {
        const char* what;
        std::optional<backlog_state> backlog;
        // Goes between CashBalance and the end of the Parameters tag, the one place where the
        // rows' outputs differ.
        std::string backlog_attributes;
    };
    const row rows[] = {
        {"no backlog", std::nullopt, " BacklogDocumentsCounter=\"0\""},
        {"backlog of 0", backlog_state{0, 55, "2022-03-30T09:00:05"}, " BacklogDocumentsCounter=\"0\""},
        {"backlog of 3", backlog_state{3, 101, "2022-03-30T09:00:05"},
         " BacklogDocumentsCounter=\"3\" BacklogDocumentFirstNumber=\"101\" "
         "BacklogDocumentFirstDateTime=\"2022-03-30T09:00:05\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The pass before closed the shift, so it is opened again here. Setting the flag does not
        // count a new shift, which is why each pass expects number 7.
        reg.modify([&r](register_state& st) {
            st.shift_open = true;
            // The position is the register's code, and each pair is a count and an amount in
            // hundredths. Code 2 holds {3, 30000}, so operation type 1 shows 3 checks and 300.00;
            // code 0 holds {1, 1000} and becomes type 3 with 10.00. The four pairs all differ, so
            // a swapped mapping cannot go unnoticed.
            st.counters = {{{1, 1000}, {2, 2050}, {3, 30000}, {4, 123}}};
            st.backlog = r.backlog;
        });
        reg.clear_requests();
        EXPECT_EQ(output_of("ЗакрытьСмену"),
                  "<OutputParameters><Parameters ShiftNumber=\"7\" ShiftClosingCheckNumber=\"120\" "
                  "DateTime=\"2022-03-31T10:15:00\" ShiftState=\"1\" CashBalance=\"1234.50\"" +
                      r.backlog_attributes + ">" + counters_part);
        // Fatal, because the next line reads element 0 of the list.
        ASSERT_EQ(request_roots(), (std::vector<std::string>{"Report"}));
        // Type 0 is the report that closes the shift; the X report sends the same request with
        // type 1.
        EXPECT_EQ(reg.requests()[0].xml().get<std::string>("Report.Type"), "0");
        EXPECT_FALSE(reg.state().shift_open);
    }
}

TEST_F(ShiftMethods, ABrokenAnswerWritesNothing) {
    const std::string missing_field = "KKM error: В ответе нет ожидаемых параметров";
    struct row {
        const char* what;
        const char* method;
        script fault;
    };
    // Names in an answer are matched to the letter, and their case is not uniform: OpenShift has
    // ShiftNumber where Report has Ticketnumber and Status has Shiftopen. Changing one letter's
    // case makes the field count as missing. Counters must hold exactly its four elements, so both
    // one too few and an added attribute are refused.
    const row rows[] = {
        {"OpenShift with Shiftnumber", "ОткрытьСмену",
         script::renamed("ShiftNumber", "Shiftnumber", "OpenShift")},
        {"Report with TicketNumber", "ЗакрытьСмену",
         script::renamed("Ticketnumber", "TicketNumber", "Report")},
        {"Report with Cashbalance", "ЗакрытьСмену", script::renamed("CashBalance", "Cashbalance", "Report")},
        {"three Counters", "ЗакрытьСмену", script::missing("Counters.Counter", "Report")},
        {"an attribute on Counters", "ЗакрытьСмену",
         script::edited(
             [](boost::property_tree::ptree& doc) {
                 // front() is the root element of the answer. A property tree keeps attributes in
                 // a child named <xmlattr>, so Counters gains one more child beside its Counter
                 // elements.
                 doc.front().second.put("Counters.<xmlattr>.Count", "4");
             },
             "Report")},
        {"Status with ShiftOpen", "ПолучитьТекущееСостояние",
         script::renamed("Shiftopen", "ShiftOpen", "Status")},
        {"Status with ShiftOpen for settlements", "ОтчетОТекущемСостоянииРасчетов",
         script::renamed("Shiftopen", "ShiftOpen", "Status")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The register acts before the answer is spoilt: a close shift closes it.
        reg.modify([](register_state& st) { st.shift_open = true; });
        reg.push(r.fault);
        auto result = call_output(r.method);
        expect_failure(result, -1, missing_field);
        EXPECT_EQ(result.args[2], variant::string("as passed"));
    }
    // Each fault was used up, so each failure above came from a spoilt answer and not from a call
    // that sent nothing.
    EXPECT_EQ(reg.pending_scripts(), 0u);

    reg.modify([](register_state& st) { st.shift_open = false; });
    auto result = call_output("ЗакрытьСмену");
    // Here the register itself refuses, so its own code 71 is reported and not the -1 of an answer
    // that cannot be read.
    expect_failure(result, 71, "KKM error: Печать Z или X отчета запрещена во время закрытой смены");
    EXPECT_EQ(result.args[2], variant::string("as passed"));
}

TEST_F(ShiftMethods, XReport) {
    auto r = h.call("НапечататьОтчетБезГашения", {variant::string(id), variant::string(input_parameters)});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(true));
    ASSERT_EQ(request_roots(), (std::vector<std::string>{"Report"}));
    EXPECT_EQ(reg.requests()[0].xml().get<std::string>("Report.Type"), "1");
    EXPECT_EQ(reg.state().x_reports, 1);
    // Unlike type 0, this report leaves the shift open.
    EXPECT_TRUE(reg.state().shift_open);

    // Code 5 has no text in the driver's messages, so the number itself is put after "unknown".
    reg.push(script::error(5, "Report"));
    expect_failure(
        h.call("НапечататьОтчетБезГашения", {variant::string(id), variant::string(input_parameters)}), 5,
        "KKM error: unknown: 5");

    reg.modify([](register_state& st) { st.shift_open = false; });
    expect_failure(
        h.call("НапечататьОтчетБезГашения", {variant::string(id), variant::string(input_parameters)}), 71,
        "KKM error: Печать Z или X отчета запрещена во время закрытой смены");
}

TEST_F(ShiftMethods, CashInOutcomeSendsTheSignAsOperation) {
    struct row {
        variant amount;
        std::string operation;
        std::string bills;
        // Absent for a whole amount: the request then has no Coins element, rather than one
        // holding 0.
        std::optional<std::string> coins;
        // The balance runs on from row to row, so the rows must keep their order: 123450 + 15000 =
        // 138450, less 2000 is 136450, plus 9995 is 146445.
        std::int64_t cash_after;
        std::string logged;
    };
    // The sign goes into Operation, "0" for money put in and "1" for money taken out, and the sum
    // is sent without it. 99.95 is split into 99 Bills and 95 Coins; -20 becomes operation "1"
    // with 20 Bills. Integer and real amounts are both accepted.
    const row rows[] = {
        {variant::integer(150), "0", "150", std::nullopt, 123450 + 15000, "150"},
        {variant::real(-20), "1", "20", std::nullopt, 123450 + 15000 - 2000, "-20"},
        {variant::real(99.95), "0", "99", "95", 123450 + 15000 - 2000 + 9995, "99.95"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.logged);
        reg.clear_requests();
        auto result = h.call("НапечататьЧекВнесенияВыемки",
                             {variant::string(id), variant::string(input_parameters), r.amount});
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.value, variant::boolean(true));
        ASSERT_EQ(request_roots(), (std::vector<std::string>{"CashInOut"}));
        const auto request = reg.requests()[0].xml();
        EXPECT_EQ(request.get<std::string>("CashInOut.Operation"), r.operation);
        EXPECT_EQ(request.get<std::string>("CashInOut.Sum.Bills"), r.bills);
        const auto coins = request.get_optional<std::string>("CashInOut.Sum.Coins");
        // The tree returns a Boost optional, which is turned into the standard one so that an
        // absent element can be compared with the row.
        EXPECT_EQ(coins ? std::optional<std::string>(*coins) : std::nullopt, r.coins);
        EXPECT_EQ(reg.state().cash_cents, r.cash_after);
        // The log keeps the amount as it was passed, sign included, although the request splits
        // the sign off.
        EXPECT_EQ(
            ostrel::host::log_count(h.log(), "function: ostrel::proto::proto_device::cash_in_outcome \"" +
                                                 id + "\" amount: " + r.logged),
            1u);
    }

    // The register refuses a zero amount; the driver passes it on unchanged.
    reg.clear_requests();
    expect_failure(h.call("НапечататьЧекВнесенияВыемки",
                          {variant::string(id), variant::string(input_parameters), variant::real(0)}),
                   51, "KKM error: Сумма изъятия или размещения денег не может быть равна  нулю");
    ASSERT_EQ(reg.request_count(), 1u);
    // Zero travels as a withdrawal: only an amount above zero gives operation "0".
    EXPECT_EQ(reg.requests()[0].xml().get<std::string>("CashInOut.Operation"), "1");
}

// These values are stopped in the driver, unlike zero, which the register refuses. Not-a-number
// compares false with any number, and an infinity has no whole and hundredth parts, so neither
// could be turned into Bills and Coins.
TEST_F(ShiftMethods, CashInOutcomeRefusesAnAmountThatIsNoNumber) {
    for (double amount : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(amount);
        expect_failure(
            h.call("НапечататьЧекВнесенияВыемки",
                   {variant::string(id), variant::string(input_parameters), variant::real(amount)}),
            -1, input_error_text);
    }
    EXPECT_EQ(reg.request_count(), 0u);
    EXPECT_EQ(reg.state().cash_cents, 123450);
}

TEST_F(ShiftMethods, OpenCashDrawer) {
    auto r = h.call("ОткрытьДенежныйЯщик", {variant::string(id)});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(true));
    ASSERT_EQ(request_roots(), (std::vector<std::string>{"Periphery"}));
    // The drawer goes through the general Periphery request, where the Drawer element asks for it
    // to be opened.
    EXPECT_EQ(reg.requests()[0].xml().get<std::string>("Periphery.Drawer"), "1");
    EXPECT_EQ(reg.state().drawer_openings, 1);
}

TEST_F(ShiftMethods, InputParametersWithoutParametersFailBeforeAnyRequest) {
    const char* const methods[] = {"ОткрытьСмену", "ЗакрытьСмену", "ПолучитьТекущееСостояние",
                                   "ОтчетОТекущемСостоянииРасчетов"};
    // Three ways to lack the element: an empty root, a child of another name, and a proper
    // Parameters under the wrong root. The last shows that the root's name is checked as well.
    const std::string inputs[] = {"<InputParameters/>", "<InputParameters><Other/></InputParameters>",
                                  "<Other><Parameters/></Other>"};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        for (const char* method : methods) {
            SCOPED_TRACE(method);
            auto r = call_output(method, input);
            expect_failure(r, -1, input_error_text);
            EXPECT_EQ(r.args[2], variant::string("as passed"));
        }
        // These two methods have no output argument, or take an amount in its place, so
        // call_output and the marker check do not fit them.
        expect_failure(h.call("НапечататьОтчетБезГашения", {variant::string(id), variant::string(input)}), -1,
                       input_error_text);
        expect_failure(h.call("НапечататьЧекВнесенияВыемки",
                              {variant::string(id), variant::string(input), variant::integer(5)}),
                       -1, input_error_text);
    }
    // Covers three inputs with six methods each, 18 calls in all.
    EXPECT_EQ(reg.request_count(), 0u);

    // A Parameters element without attributes is enough.
    EXPECT_FALSE(output_of("ПолучитьТекущееСостояние").empty());
    auto r = call_output("ПолучитьТекущееСостояние", "<InputParameters><Parameters/></InputParameters>");
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(true));
}

// An id without a device makes the call not return, which is a stronger outcome than returning
// false. Closing is the exception: it answers true even for texts such as "abc" or an empty one.
TEST_F(ShiftMethods, AnUnknownDeviceIdSendsNothing) {
    // The fixture's device is the newest, so the number after it has not been given out.
    const std::string unknown = std::to_string(std::stoul(id) + 1);
    struct row {
        const char* method;
        const char* logged;
        std::vector<variant> args;
    };
    for (const std::string& device : {unknown, std::string("abc"), std::string()}) {
        SCOPED_TRACE(device);
        const variant passed = variant::string("as passed");
        const variant input = variant::string(input_parameters);
        // Built anew for each id, because the argument lists carry it.
        const row rows[] = {
            {"ПолучитьПараметрыККТ", "proto3_device::get_data_kkt", {variant::string(device), passed}},
            {"ОткрытьСмену", "proto3_device::open_shift", {variant::string(device), input, passed}},
            {"ЗакрытьСмену", "proto3_device::close_shift", {variant::string(device), input, passed}},
            {"ПолучитьТекущееСостояние",
             "proto3_device::get_current_status",
             {variant::string(device), input, passed}},
            {"ОтчетОТекущемСостоянииРасчетов",
             "proto3_device::status_of_settlements",
             {variant::string(device), input, passed}},
            {"НапечататьОтчетБезГашения", "proto_device::print_x_report", {variant::string(device), input}},
            {"НапечататьЧекВнесенияВыемки",
             "proto_device::cash_in_outcome",
             {variant::string(device), input, variant::integer(150)}},
            {"ОткрытьДенежныйЯщик", "proto_device::open_cash_drawer", {variant::string(device)}},
            {"НапечататьКопиюЧека",
             "proto3_device::print_check_copy",
             {variant::string(device), variant::string("1")}},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.method);
            auto result = h.call(r.method, r.args);
            EXPECT_FALSE(result.returned);
            // Only methods with an output argument end in the marker; for the others the last
            // argument is an input and there is nothing to compare.
            if (r.args.back() == passed) {
                EXPECT_EQ(result.args.back(), passed);
            }
            EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
            // The method and the id are logged even though no device was found. The quotes keep
            // the ids apart in a log that grows over the whole loop, and an empty id shows as an
            // empty pair of quotes.
            EXPECT_TRUE(ostrel::host::log_contains(h.log(), std::string("function: ostrel::proto::") +
                                                                r.logged + " \"" + device + "\""));
        }
    }
    // Nine methods with three ids each, and not one of the 27 calls reached the register.
    EXPECT_EQ(reg.request_count(), 0u);
}

} // namespace
