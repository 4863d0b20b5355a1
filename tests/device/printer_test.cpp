/*
 * Checks the printer without a network: requests are built and inspected but not sent, and
 * hand-made answers are fed straight into the response handler. An answer passes through the
 * transport error, the HTTP status, the XML reader and then a parse step, which stores its result
 * in the printer's cache. The first stage that fails fills the printer's error record, and the
 * completion gets -1; on success it gets 0 and the record is empty. Cache and record live in one
 * printer per test, so later answers in a test see what earlier ones left.
 */
#include "device/printer.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace pt = boost::property_tree;
using namespace ostrel;
using namespace ostrel::process;

namespace {

using fields = std::map<std::string, std::string>;

// The baseline of a good Information answer. Tests change or omit single entries of it, so that a
// failure can be put down to that one entry.
const fields information_fields = {
    {"Rnm", "010100012345"},
    {"Tnm", "KKT-1"},
    {"Snm", "OST0012345"},
    {"PosTitle", "Касса 1"},
    {"PosAddress", "ул. Абая, 1"},
    {"OrgTitle", "ТОО Тест"},
    {"OrgAddress", "офис 2"},
    {"Biniin", "123456789012"},
    {"Okved", "47.11"},
    {"DomainType", "Торговля"},
    {"Inm", "9988"},
    {"Ip", "127.0.0.1"},
    {"Port", "8080"},
};

// Backlog is missing here because it is optional and carries attributes, which this name-to-text
// map cannot express; tests pass it through the extra argument of answer instead.
const fields status_fields = {
    {"Demomode", "false"},    {"Mode", "true"},           {"Registration", "1"},     {"Shiftopen", "true"},
    {"Shiftnumber", "17"},    {"Ticketnumber", "120"},    {"Documentnumber", "300"}, {"Checknumber", "4"},
    {"Paperpresent", "true"}, {"Cashbalance", "1500.25"},
};

// An answer document: the root, "Errorcode" unless it is absent, then the
// fields with changes applied (an empty name removes nothing; `omit` drops).
std::string answer(const std::string& root, const fields& base, const fields& changes = {},
                   const std::set<std::string>& omit = {}, std::optional<std::string> errorcode = "0",
                   const std::string& extra = {}) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">";
    // An absent optional leaves the element out, while an empty string writes an element with no
    // text. The two are separate cases for the reader, and both are tested.
    if (errorcode)
        body += "<Errorcode>" + *errorcode + "</Errorcode>";
    // Working on a copy lets a change either replace a field or add a new one: changing
    // "ShiftNumber" adds a second element beside "Shiftnumber" unless the latter is omitted.
    // Values are written unescaped, so they must not contain markup characters.
    fields all = base;
    for (const auto& [name, value] : changes)
        all[name] = value;
    for (const auto& [name, value] : all)
        if (!omit.count(name))
            body += "<" + name + ">" + value + "</" + name + ">";
    return body + extra + "</" + root + ">";
}

std::vector<char> bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

// The default error code means that the transport succeeded. A status of 0 is used by the tests
// for a response without a status line.
asio_http::http_request_result result_of(int status, const std::string& body, std::error_code error = {}) {
    asio_http::http_request_result r;
    r.status = status;
    r.body = bytes(body);
    r.error = error;
    return r;
}

struct printer_test : ::testing::Test {
    // The context is handed to the printer but is not run by these tests, so no exchange leaves
    // the process.
    boost::asio::io_context io;
    std::shared_ptr<printer> device =
        std::make_shared<printer>(io, printer::settings{"127.0.0.1", 8080, "", "a&b<\"'>"});

    int calls = 0;
    // 42 is neither of the codes a completion delivers here, 0 or -1, so a completion that was not
    // called cannot pass for one that was.
    int last_code = 42;

    // The callback holds a plain pointer to the fixture and must not outlive it, which holds here
    // because the tests complete their answers before they end.
    printer::completion counting() {
        return [this](int code) {
            ++calls;
            last_code = code;
        };
    }

    // The step takes its own shared pointer to the printer, so the printer lives at least as long
    // as the step that writes into it.
    printer::parse_step information_step() {
        return [d = device](const pt::wptree& a) { d->parse_information(a); };
    }
    printer::parse_step status_step() {
        return [d = device](const pt::wptree& a) { d->parse_status(a); };
    }

    // Runs one answer through the handler; returns the completion's code.
    int handle(const printer::parse_step& step, asio_http::http_request_result r) {
        calls = 0;
        // The count is read right after handle_result returns, so the completion has to run inside
        // that call, exactly once, whatever the outcome.
        printer::http_response(device, step, counting()).handle_result(std::move(r));
        EXPECT_EQ(calls, 1);
        return last_code;
    }
};

// Plain integers let gtest compare and print the record. In the expected pairs kind 2 is a
// transport error, 3 an HTTP status, 4 unreadable XML and 5 an answer that was readable but
// refused.
std::optional<std::pair<int, int>> as_pair(const std::optional<last_error>& e) {
    if (!e)
        return std::nullopt;
    return std::make_pair(static_cast<int>(e->code), static_cast<int>(e->kind));
}

} // namespace

TEST_F(printer_test, request_document_is_compact_utf8_xml_with_user_and_password_first) {
    pt::ptree tree;
    auto& root = tree.add_child("Status", pt::ptree{});
    root.add("User", "");
    root.add("Password", "a&b<\"'>");
    root.add("Name", "Молоко");
    auto context = device->make_request(tree, counting());

    const auto body = context.request->body();
    // The empty user collapses to a self-closed element, and the password has all five of XML's
    // special characters replaced by entities. The Cyrillic name goes out as UTF-8 bytes, not as
    // character references.
    EXPECT_EQ(std::string(body.begin(), body.end()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Status><User/>"
              "<Password>a&amp;b&lt;&quot;&apos;&gt;</Password><Name>Молоко</Name></Status>");
    EXPECT_EQ(context.request->method(), 1);
    const auto url = context.request->url();
    EXPECT_EQ(url.scheme, "http");
    EXPECT_EQ(url.host, "127.0.0.1");
    EXPECT_EQ(url.path, "/");
    EXPECT_EQ(url.query, "");
    EXPECT_EQ(url.port, 8080);
    EXPECT_EQ(context.request->timeout_ms(), 30000);
    EXPECT_EQ(context.request->headers(),
              (std::vector<std::string>{"Content-Type: application/xml", "Connection: close"}));
    EXPECT_EQ(context.request->reserved_text(), "");
    EXPECT_EQ(context.request->reserved_texts(), asio_http::reserved_text_group{});
    EXPECT_EQ(context.request->reserved_value(), 0);
    EXPECT_EQ(context.self, device);
    // Building a request neither sends it nor completes it.
    EXPECT_EQ(calls, 0);
}

TEST_F(printer_test, answers_are_classified_transport_then_status_then_xml_then_fields) {
    const std::string good = answer("Information", information_fields);
    // The text ends 301 levels deep with nothing closed, so it is malformed as well as deep, and
    // the row expects the XML error either way.
    std::string deep = "<Information><Errorcode>0</Errorcode>";
    for (int i = 0; i < 300; ++i)
        deep += "<x>";
    struct row {
        const char* what;
        asio_http::http_request_result result;
        std::optional<std::pair<int, int>> error; // {code, kind}
    };
    const std::error_code refused(boost::asio::error::connection_refused, std::system_category());
    const std::error_code timed_out(boost::asio::error::timed_out, std::system_category());
    // Rows that would fail at two stages fix the order: a refused connection wins over status 200,
    // and status 500 wins over a good body. Answers with an error code and no fields report that
    // code, so Errorcode is judged before the fields. It is read as 32 unsigned bits and stored
    // signed: 2147483648 becomes -2147483648, 4294967295 becomes -1, and 4294967296 does not fit
    // and counts as unreadable. The lowest value is written as a subtraction because 2147483648 is
    // no valid int.
    const row rows[] = {
        {"transport error wins over a status",
         result_of(200, good, refused),
         {{boost::asio::error::connection_refused, 2}}},
        {"transport time-out", result_of(0, "", timed_out), {{timed_out.value(), 2}}},
        {"status 500 with a good body", result_of(500, good), {{500, 3}}},
        {"status 401", result_of(401, ""), {{401, 3}}},
        {"no status line", result_of(0, good), {{0, 3}}},
        {"empty body", result_of(200, ""), {{1, 4}}},
        {"blank body", result_of(200, " \r\n "), {{1, 4}}},
        {"not XML", result_of(200, "Errorcode=0"), {{1, 4}}},
        {"unclosed element", result_of(200, "<Information><Errorcode>0</Errorcode>"), {{1, 4}}},
        {"not UTF-8",
         result_of(200, "<Information><Errorcode>0</Errorcode><Rnm>\xFF</Rnm></Information>"),
         {{1, 4}}},
        {"nested too deep", result_of(200, deep), {{1, 4}}},
        {"another root", result_of(200, answer("Status", information_fields)), {{-1, 5}}},
        {"root of other case", result_of(200, answer("information", information_fields)), {{-1, 5}}},
        {"no Errorcode",
         result_of(200, answer("Information", information_fields, {}, {}, std::nullopt)),
         {{-1, 5}}},
        {"empty Errorcode", result_of(200, answer("Information", information_fields, {}, {}, "")), {{-1, 5}}},
        {"Errorcode not a number",
         result_of(200, answer("Information", information_fields, {}, {}, "x1")),
         {{-1, 5}}},
        {"Errorcode beyond 32 bits",
         result_of(200, answer("Information", {}, {}, {}, "4294967296")),
         {{-1, 5}}},
        {"register error", result_of(200, answer("Information", {}, {}, {}, "3")), {{3, 5}}},
        {"register error above 2^31",
         result_of(200, answer("Information", {}, {}, {}, "2147483648")),
         {{-2147483647 - 1, 5}}},
        {"register error 2^32-1", result_of(200, answer("Information", {}, {}, {}, "4294967295")), {{-1, 5}}},
        {"missing field", result_of(200, answer("Information", information_fields, {}, {"Port"})), {{-1, 5}}},
        {"good answer", result_of(200, good), std::nullopt},
    };
    for (const auto& r : rows) {
        // The rows share one printer and do not go through make_request, so the good answer at the
        // end also shows that success clears the record left by the row before it.
        const int code = handle(information_step(), r.result);
        EXPECT_EQ(as_pair(device->error_record()), r.error) << r.what;
        // The completion says no more than success or failure; the exact code is found in the
        // error record.
        EXPECT_EQ(code, r.error ? -1 : 0) << r.what;
    }
}

TEST_F(printer_test, a_parse_step_raising_anything_else_still_completes_once) {
    // The answer itself is good, so the failure can come from the parse step alone.
    const auto good = result_of(200, answer("Information", information_fields));
    EXPECT_EQ(handle([](const pt::wptree&) { throw std::runtime_error("unexpected"); }, good), -1);
    // The record exists and holds zeros, which differs from the empty record that means success.
    EXPECT_EQ(as_pair(device->error_record()), std::make_pair(0, 0));
    // A thrown int is not a std::exception, so the handler must catch everything or the completion
    // would be lost.
    EXPECT_EQ(handle([](const pt::wptree&) { throw 7; }, good), -1);
    EXPECT_EQ(as_pair(device->error_record()), std::make_pair(0, 0));
    // Running out of memory is recorded like unreadable XML, not like the other unexpected
    // exceptions.
    EXPECT_EQ(handle([](const pt::wptree&) { throw std::bad_alloc(); }, good), -1);
    EXPECT_EQ(as_pair(device->error_record()), std::make_pair(1, 4));
    EXPECT_EQ(handle(information_step(), good), 0);
    EXPECT_FALSE(device->error_record());
}

TEST_F(printer_test, information_reads_single_zero_or_dash_as_empty) {
    // Each changed field holds a placeholder or a near miss, so one answer covers the whole rule.
    const auto body = answer("Information", information_fields,
                             {{"Rnm", "0"},
                              {"PosTitle", "-"},
                              {"Tnm", "-"},
                              {"OrgTitle", "0"},
                              {"Snm", "00"},
                              {"Okved", "--"},
                              {"Biniin", " 0 "},
                              {"Ip", ""},
                              {"Port", "0"},
                              {"Inm", "0"},
                              {"DomainType", "-"},
                              {"OrgAddress", "-"},
                              {"PosAddress", "  -  "}});
    ASSERT_EQ(handle(information_step(), result_of(200, body)), 0);
    const auto& info = device->cached().information;
    EXPECT_EQ(info.rnm, L"");
    EXPECT_EQ(info.pos_title, L"");
    // The rule is not applied to every field: a dash in Tnm and a zero in OrgTitle are kept, while
    // the dash in PosTitle and the zero in Rnm become empty.
    EXPECT_EQ(info.tnm, L"-");
    EXPECT_EQ(info.org_title, L"0");
    // The whole value has to be a single character, so "00" and "--" are ordinary text.
    EXPECT_EQ(info.snm, L"00");
    EXPECT_EQ(info.okved, L"--");
    EXPECT_EQ(info.biniin, L"");      // trimmed by the reader first
    EXPECT_EQ(info.pos_address, L""); // likewise
    EXPECT_EQ(info.ip, L"");
    EXPECT_EQ(info.port, L"");
    EXPECT_EQ(info.inm, L"");
    EXPECT_EQ(info.domain_type, L"");
    EXPECT_EQ(info.org_address, L"");
}

TEST_F(printer_test, information_is_stored_whole_or_not_at_all) {
    ASSERT_EQ(handle(information_step(), result_of(200, answer("Information", information_fields))), 0);
    EXPECT_EQ(device->cached().information.pos_title, L"Касса 1");
    EXPECT_EQ(device->cached().information.port, L"8080");

    // Both answers carry a new Rnm and then fail, one by a missing Port and one by its error code.
    // If fields were stored as they were read, 999 would show up in the cache.
    const auto failing = {answer("Information", information_fields, {{"Rnm", "999"}}, {"Port"}),
                          answer("Information", information_fields, {{"Rnm", "999"}}, {}, "5")};
    for (const auto& body : failing) {
        EXPECT_EQ(handle(information_step(), result_of(200, body)), -1);
        EXPECT_EQ(device->cached().information.rnm, L"010100012345");
    }
}

TEST_F(printer_test, status_answer_conversions) {
    struct row {
        const char* what;
        fields changes;
        std::set<std::string> omit;
        std::string extra;
        bool ok;
    };
    // Flags accept exactly "true" or "1" among the spellings tried, and element names are
    // case-sensitive. The decimal separator is a dot, and 2147483648 is one above the signed
    // 32-bit maximum. Backlog may be absent, but once present it needs a FirstDateTime that can be
    // read.
    const row rows[] = {
        {"Shiftopen true", {{"Shiftopen", "true"}}, {}, "", true},
        {"Shiftopen 1", {{"Shiftopen", "1"}}, {}, "", true},
        {"Shiftopen yes", {{"Shiftopen", "yes"}}, {}, "", false},
        {"Shiftopen TRUE", {{"Shiftopen", "TRUE"}}, {}, "", false},
        {"Shiftopen 2", {{"Shiftopen", "2"}}, {}, "", false},
        {"ShiftNumber spelled with a capital", {{"ShiftNumber", "17"}}, {"Shiftnumber"}, "", false},
        {"Cashbalance with a comma", {{"Cashbalance", "1500,25"}}, {}, "", false},
        {"Checknumber not a number", {{"Checknumber", "4a"}}, {}, "", false},
        {"Ticketnumber beyond 32 bits", {{"Ticketnumber", "2147483648"}}, {}, "", false},
        {"missing Paperpresent", {}, {"Paperpresent"}, "", false},
        {"Backlog without FirstDateTime", {}, {}, "<Backlog Counter=\"1\" FirstNumber=\"2\"/>", false},
        {"Backlog with a dotted date",
         {},
         {},
         "<Backlog Counter=\"1\" FirstNumber=\"2\" FirstDateTime=\"31.03.2022 10:15:00\"/>",
         false},
        {"Backlog with an empty date",
         {},
         {},
         "<Backlog Counter=\"1\" FirstNumber=\"2\" FirstDateTime=\"\"/>",
         false},
    };
    for (const auto& r : rows) {
        const auto body = answer("Status", status_fields, r.changes, r.omit, "0", r.extra);
        EXPECT_EQ(handle(status_step(), result_of(200, body)), r.ok ? 0 : -1) << r.what;
        if (!r.ok) {
            // These answers are well-formed XML, so a bad value counts as a refused answer of kind
            // 5 and not as an XML error.
            EXPECT_EQ(as_pair(device->error_record()), std::make_pair(-1, 5)) << r.what;
        }
    }
}

TEST_F(printer_test, status_reads_every_field_and_the_optional_backlog) {
    ASSERT_EQ(handle(status_step(), result_of(200, answer("Status", status_fields, {{"Shiftopen", "0"}}))),
              0);
    // This is a copy, so it has to be taken again after the next answer has been handled.
    auto status = device->cached().status;
    EXPECT_FALSE(status.demo_mode);
    EXPECT_TRUE(status.mode);
    EXPECT_TRUE(status.registration);
    EXPECT_FALSE(status.shift_open);
    EXPECT_EQ(status.shift_number, 17);
    EXPECT_EQ(status.ticket_number, 120);
    EXPECT_EQ(status.document_number, 300);
    EXPECT_EQ(status.check_number, 4);
    EXPECT_TRUE(status.paper_present);
    EXPECT_DOUBLE_EQ(status.cash_balance, 1500.25);
    // Without a Backlog element the counters are zero and the date is the library's "not a date"
    // value, so code that uses the date must check it first.
    EXPECT_EQ(status.backlog.counter, 0);
    EXPECT_EQ(status.backlog.first_number, 0);
    EXPECT_TRUE(status.backlog.first_date_time.is_not_a_date_time());

    const auto with_backlog =
        answer("Status", status_fields, {}, {}, "0",
               "<Backlog Counter=\"3\" FirstNumber=\"41\" FirstDateTime=\"2022-03-31T10:15:00\"/>");
    ASSERT_EQ(handle(status_step(), result_of(200, with_backlog)), 0);
    status = device->cached().status;
    EXPECT_EQ(status.backlog.counter, 3);
    EXPECT_EQ(status.backlog.first_number, 41);
    // The answer separates date and time with a "T", while time_from_string expects a space; both
    // lines name the same moment.
    EXPECT_EQ(status.backlog.first_date_time, boost::posix_time::time_from_string("2022-03-31 10:15:00"));

    // A failed answer leaves the whole record as it was.
    EXPECT_EQ(handle(status_step(), result_of(200, answer("Status", status_fields, {{"Shiftnumber", "99"}},
                                                          {"Cashbalance"}))),
              -1);
    // The failed answer carried shift 99 and no Backlog. Keeping 17 and 3 shows that neither the
    // new value nor the backlog's reset gets through before the whole answer has been accepted.
    EXPECT_EQ(device->cached().status.shift_number, 17);
    EXPECT_EQ(device->cached().status.backlog.counter, 3);
}

TEST_F(printer_test, every_exchange_starts_with_an_empty_error_record) {
    EXPECT_EQ(handle(information_step(), result_of(503, "")), -1);
    ASSERT_TRUE(device->error_record());
    // Building the request is enough to drop the old error, before anything is sent or answered.
    auto context = device->make_request(pt::ptree{}, counting());
    EXPECT_FALSE(device->error_record());
    EXPECT_EQ(handle(information_step(), result_of(200, answer("Information", information_fields))), 0);
}

TEST_F(printer_test, an_abandoned_exchange_completing_late_does_not_fail_the_next_one) {
    // The next exchange has started (make_request emptied the record) when
    // the earlier, abandoned one fails; the next one's answer is good.
    auto next = device->make_request(pt::ptree{}, counting());
    EXPECT_EQ(handle(status_step(), result_of(502, "")), -1);
    // The record now holds the 502 of the abandoned exchange, so success has to clear it actively;
    // merely not writing to it would leave the good exchange looking failed.
    EXPECT_EQ(handle(information_step(), result_of(200, answer("Information", information_fields))), 0);
    EXPECT_FALSE(device->error_record());
}

TEST_F(printer_test, check_answer_reads_nothing_but_the_errorcode) {
    // The step is given the root it must find, and it can be reused: it carries nothing over from
    // one answer to the next.
    auto step = device->check_answer(L"Print");
    EXPECT_EQ(handle(step, result_of(200, "<Print><Errorcode>0</Errorcode></Print>")), 0);
    EXPECT_EQ(handle(step, result_of(200, "<Print><Errorcode>3</Errorcode></Print>")), -1);
    EXPECT_EQ(as_pair(device->error_record()), std::make_pair(3, 5));
    EXPECT_EQ(handle(step, result_of(200, "<Status><Errorcode>0</Errorcode></Status>")), -1);
    EXPECT_EQ(as_pair(device->error_record()), std::make_pair(-1, 5));
}
