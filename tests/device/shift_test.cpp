/*
 * Drives shift operations on a device against an emulated register and checks both directions: the
 * XML that goes out and the record read from the answer. Tests set the register's state with
 * reg.modify or queue a prepared answer with reg.push before they call the device. Good opens and
 * closes also update a cache on the device's printer, which the failure tests read to show that a
 * refused answer leaves the earlier record in place. Model errors carry the register's own code,
 * or -1 when the answer cannot be used.
 */
#include "device/exchanges.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device_support.h"
#include "exchange_support.h"

using namespace ostrel;
using namespace ostrel::process;
using boost::property_tree::ptree;
using ostrel::emulator::script;
using ostrel::test::expect_model_error;
using ostrel::test::fragment;

namespace {

// time_from_string wants a space between date and time, while the register's XML writes a T. A
// match therefore shows that the device parsed the value.
boost::posix_time::ptime at(const char* text) {
    return boost::posix_time::time_from_string(text);
}

struct shift_test : ostrel::test::exchange_test {
    // An open shift 5 with one figure per operation code (purchase, purchase
    // return, sale, sale return).
    void open_shift_with_counters() {
        reg.modify([](emulator::register_state& st) {
            st.shift_open = true;
            st.shift_number = 5;
            st.ticket_number = 120;
            st.document_number = 300;
            st.cash_cents = 1'000'050;
            // Each pair is a check count and an amount in cents, so {3, 1'234'550} is read back as
            // 3 checks worth 12345.50. The pairs all differ, so counters read in the wrong order
            // would show.
            st.counters = {{{1, 100}, {2, 250}, {3, 1'234'550}, {4, 99}}};
        });
    }
};

} // namespace

TEST_F(shift_test, open_shift_sends_user_and_password_and_reads_number_and_time) {
    const auto opened = device->open_shift();
    ASSERT_TRUE(opened);
    EXPECT_EQ(fragment(last_request().xml(), "OpenShift"),
              "<OpenShift><User>kassir</User><Password>pw</Password></OpenShift>");
    EXPECT_EQ(opened->shift_number, 1);
    EXPECT_EQ(opened->date_time, at("2022-03-31 10:15:00"));

    // The number and the day differ from the first answer, so a result left over from the first
    // call could not pass.
    reg.push(script::raw_body("<OpenShift DateTime=\"2022-04-01T08:00:00\"><Errorcode>0</Errorcode>"
                              "<ShiftNumber>17</ShiftNumber></OpenShift>"));
    const auto scripted = device->open_shift();
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->shift_number, 17);
    EXPECT_EQ(scripted->date_time, at("2022-04-01 08:00:00"));

    // One fault per answer: an element name in the wrong case, no DateTime attribute, and a
    // DateTime that is not in the year-first form with a T.
    const script failing[] = {
        script::renamed("ShiftNumber", "Shiftnumber", "OpenShift"),
        script::missing("<xmlattr>.DateTime", "OpenShift"),
        script::edited([](ptree& doc) { doc.put("OpenShift.<xmlattr>.DateTime", "31.03.2022 10:15:00"); },
                       "OpenShift"),
    };
    for (const auto& answer : failing) {
        reg.push(answer);
        expect_model_error([&] { device->open_shift(); }, -1, error_kind::kkm);
        // 17 comes from the last good answer; a refused one must not write to the cache, not even
        // the part that could be read.
        EXPECT_EQ(device->printer->cached().open_shift.shift_number, 17);
    }
}

TEST_F(shift_test, close_shift_reads_the_report_with_its_counters_and_backlog) {
    open_shift_with_counters();
    const auto closed = device->close_shift();
    ASSERT_TRUE(closed);
    EXPECT_EQ(fragment(last_request().xml(), "Report"),
              "<Report><User>kassir</User><Password>pw</Password><Type>0</Type></Report>");
    EXPECT_EQ(closed->shift_number, 5);
    EXPECT_EQ(closed->ticket_number, 120);
    // The closing report is itself a document, so 300 becomes 301, while the ticket number stays
    // at 120.
    EXPECT_EQ(closed->document_number, 301);
    EXPECT_EQ(closed->date_time, at("2022-03-31 10:15:00"));
    EXPECT_DOUBLE_EQ(closed->cash_balance, 10000.50);
    const std::pair<std::int32_t, double> counters[] = {{1, 1.0}, {2, 2.5}, {3, 12345.5}, {4, 0.99}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(closed->counters[i].check_count, counters[i].first) << i;
        EXPECT_DOUBLE_EQ(closed->counters[i].total_checks_amount, counters[i].second) << i;
        EXPECT_EQ(closed->counters[i].correction_check_count, 0) << i;
        EXPECT_EQ(closed->counters[i].total_correction_checks_amount, 0.0) << i;
    }
    // With no backlog the record holds zeros and not_a_date_time, so callers must test the date
    // before they use it.
    EXPECT_EQ(closed->backlog.counter, 0);
    EXPECT_EQ(closed->backlog.first_number, 0);
    EXPECT_TRUE(closed->backlog.first_date_time.is_not_a_date_time());
    EXPECT_FALSE(reg.state().shift_open);

    // The first close shut the shift, and closing again would end in an error, so the state is set
    // up anew.
    open_shift_with_counters();
    reg.modify([](emulator::register_state& st) {
        st.backlog = emulator::backlog_state{3, 41, "2022-03-30T09:00:00"};
    });
    const auto with_backlog = device->close_shift();
    ASSERT_TRUE(with_backlog);
    EXPECT_EQ(with_backlog->backlog.counter, 3);
    EXPECT_EQ(with_backlog->backlog.first_number, 41);
    EXPECT_EQ(with_backlog->backlog.first_date_time, at("2022-03-30 09:00:00"));
}

TEST_F(shift_test, counters_are_the_first_four_children_whatever_their_names) {
    open_shift_with_counters();
    reg.push(script::edited(
        [](ptree& doc) {
            // This is a reference into the answer, so the assignment below replaces the children
            // that the device will see.
            ptree& counters = doc.get_child("Report.Counters");
            ptree renamed;
            const char* names[] = {"A", "B", "C", "D"};
            int i = 0;
            for (const auto& child : counters)
                renamed.push_back({names[i++], child.second});
            counters = renamed;
            // A surplus child is accepted and ignored, whereas a missing one is an error, as the
            // next test shows.
            ptree fifth;
            fifth.put("<xmlattr>.CheckCount", "77");
            fifth.put("<xmlattr>.TotalChecksAmount", "7.00");
            counters.push_back({"E", fifth});
        },
        "Report"));
    const auto closed = device->close_shift();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->counters[0].check_count, 1);
    EXPECT_EQ(closed->counters[3].check_count, 4);
    EXPECT_DOUBLE_EQ(closed->counters[3].total_checks_amount, 0.99);
}

TEST_F(shift_test, a_report_answer_missing_anything_leaves_the_earlier_record) {
    open_shift_with_counters();
    const auto earlier = device->close_shift();
    ASSERT_TRUE(earlier);

    struct row {
        const char* what;
        script answer;
        std::int32_t code;
    };
    auto drop_last_counter = [](ptree& doc) {
        ptree& counters = doc.get_child("Report.Counters");
        counters.erase(std::prev(counters.end()));
    };
    // In a property tree the attributes sit in a child named <xmlattr>, so one on Counters takes
    // up a place among the children that are read by position. That is why it counts as a fault
    // here.
    const row rows[] = {
        {"three Counters children", script::edited(drop_last_counter, "Report"), -1},
        {"an attribute on Counters",
         script::edited([](ptree& doc) { doc.get_child("Report.Counters").put("<xmlattr>.Total", "4"); },
                        "Report"),
         -1},
        {"no Counters", script::missing("Counters", "Report"), -1},
        {"empty Counters",
         script::edited([](ptree& doc) { doc.get_child("Report.Counters").clear(); }, "Report"), -1},
        {"a counter without its amount",
         script::missing("Counters.Counter.<xmlattr>.TotalChecksAmount", "Report"), -1},
        {"TicketNumber for Ticketnumber", script::renamed("Ticketnumber", "TicketNumber", "Report"), -1},
        {"Cashbalance for CashBalance", script::renamed("CashBalance", "Cashbalance", "Report"), -1},
        {"CashBalance with a comma",
         script::edited([](ptree& doc) { doc.put("Report.CashBalance", "10000,50"); }, "Report"), -1},
        {"Backlog without FirstDateTime",
         script::edited(
             [](ptree& doc) {
                 doc.get_child("Report").add("Backlog.<xmlattr>.Counter", "1");
                 doc.get_child("Report.Backlog").put("<xmlattr>.FirstNumber", "2");
             },
             "Report"),
         -1},
        {"register error", script::error(9, "Report"), 9},
    };
    for (const auto& r : rows) {
        open_shift_with_counters();
        // 6 is a marker: if a field of the refused report reached the cache, the kept number would
        // be 6 and not 5.
        reg.modify([](emulator::register_state& st) { st.shift_number = 6; });
        reg.push(r.answer);
        expect_model_error([&] { device->close_shift(); }, r.code, error_kind::kkm, r.what);
        const auto& kept = device->printer->cached().close_shift;
        EXPECT_EQ(kept.shift_number, 5) << r.what;
        EXPECT_EQ(kept.counters[0].check_count, 1) << r.what;
        EXPECT_DOUBLE_EQ(kept.cash_balance, 10000.50) << r.what;
    }

    // A closed shift has no report to close.
    reg.modify([](emulator::register_state& st) { st.shift_open = false; });
    expect_model_error([&] { device->close_shift(); }, 71, error_kind::kkm);

    // The next good answer replaces every field.
    open_shift_with_counters();
    // Zeros are the telling case: an update that skipped them would keep the count of 1 and the
    // 10000.50 from shift 5.
    reg.modify([](emulator::register_state& st) {
        st.shift_number = 7;
        st.counters = {};
        st.cash_cents = 0;
    });
    const auto next = device->close_shift();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->shift_number, 7);
    EXPECT_EQ(next->counters[0].check_count, 0);
    EXPECT_EQ(next->cash_balance, 0.0);
}

TEST_F(shift_test, x_report_reads_only_the_errorcode) {
    open_shift_with_counters();
    EXPECT_NO_THROW(blocking().report());
    EXPECT_EQ(fragment(last_request().xml(), "Report"),
              "<Report><User>kassir</User><Password>pw</Password><Type>1</Type></Report>");
    EXPECT_TRUE(reg.state().shift_open);
    EXPECT_EQ(reg.state().x_reports, 1);

    // The bare Errorcode is enough here, though the same answer would fail close_shift, which
    // needs the counters and the other fields.
    reg.push(script::raw_body("<Report><Errorcode>0</Errorcode></Report>"));
    EXPECT_NO_THROW(blocking().report());
    reg.push(script::error(5, "Report"));
    expect_model_error([&] { blocking().report(); }, 5, error_kind::kkm);
    reg.push(script::wrong_root("Status", "Report"));
    expect_model_error([&] { blocking().report(); }, -1, error_kind::kkm);
    // The cache is not the X report's.
    EXPECT_EQ(device->printer->cached().close_shift.shift_number, 0);

    // An X report needs an open shift too, and the register refuses it with the same code 71 as a
    // close.
    reg.modify([](emulator::register_state& st) { st.shift_open = false; });
    expect_model_error([&] { blocking().report(); }, 71, error_kind::kkm);
}
