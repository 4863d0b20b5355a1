/*
 * Drives the emulated cash register over TCP on the local host and checks its answers, its state
 * and its record of requests. The helpers build a request from the inside out: money() goes into
 * item() and payment(), those into check(), and request() adds the login and the root; a client
 * sends it, and the fixture's answer() returns the parsed root element. The emulator lives in the
 * test's own process, so the tests also set its state, queue scripts and release stalls by direct
 * calls. Within a test the exchanges share one state, so their order matters.
 */
#include "tools/emulator/register_emulator.h"

#include <boost/asio.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <future>
#include <locale>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using ostrel::emulator::register_emulator;
using ostrel::emulator::register_state;
using ostrel::emulator::script;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct response {
    int status = 0;
    std::string head;
    std::string body;
    // Tells a connection closed without an answer from one cut off inside the head; both end in
    // EOF, but only the first leaves the buffer empty.
    bool eof_before_any_byte = false;
    // Stays clear when the whole body arrived; a body cut short leaves EOF here next to a valid
    // status and a partial body.
    boost::system::error_code error; // of the read that ended the exchange
};

// A blocking client on one connection: writes a request, reads one response
// by its Content-Length.
class client {
public:
    explicit client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }

    // With close false the Connection header is left out, and HTTP/1.1 then keeps the connection
    // open for the next post() on the same client. Content-Length counts bytes, so Cyrillic text
    // and zero bytes are sent whole.
    response post(const std::string& body, bool close = true, const std::string& method = "POST",
                  const std::string& path = "/") {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Content-Type: application/xml\r\n" + (close ? "Connection: close\r\n" : "") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket_, asio::buffer(request));
        return read_response();
    }

    // True when the server closed the connection (a read ends with EOF).
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof;
    }

private:
    response read_response() {
        response r;
        boost::system::error_code ec;
        // read_until may take in bytes beyond the blank line. They stay in buffer_ as the start of
        // the body, so only the remainder is read below: with a length of 100 and 30 bytes already
        // here, 70 more.
        const std::size_t head_end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
        if (ec) {
            r.error = ec;
            r.eof_before_any_byte = ec == asio::error::eof && buffer_.empty();
            return r;
        }
        r.head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end);
        // "HTTP/1.1 " is nine characters, so the three digits of the status start at index 9.
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t length = 0;
        // The match is exact in case and spacing, and 16 is the length of the searched text.
        // Without the header the length stays 0 and the body comes out empty.
        if (const auto at = r.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(r.head.substr(at + 16));
        if (buffer_.size() < length)
            asio::read(socket_, asio::dynamic_buffer(buffer_),
                       asio::transfer_exactly(length - buffer_.size()), ec);
        r.error = ec;
        // After an early close the buffer is shorter than the announced length; the body is then
        // whatever came.
        r.body = buffer_.substr(0, std::min(length, buffer_.size()));
        buffer_.erase(0, r.body.size());
        return r;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string buffer_;
};

const std::string user = "кассир";
// Holds the characters XML reserves, so each request that logs in with it also tests escaping on
// this side and unescaping in the emulator.
const std::string password = "p&ss<1>";

// One pass over the input, so the & of an entity just written is not escaped again: p&ss<1>
// becomes p&amp;ss&lt;1&gt;. Bytes of UTF-8 letters pass through unchanged.
std::string escape(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// Only the login is escaped. The children go in as they stand, because callers pass ready markup;
// text with reserved characters must be escaped before it gets here.
std::string request(const std::string& root, const std::string& children = {}, const std::string& who = user,
                    const std::string& secret = password) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + "><User>" + escape(who) +
           "</User><Password>" + escape(secret) + "</Password>" + children + "</" + root + ">";
}

// Bills are whole units and coins hundredths: 150 and 50 mean 150.50. Zero coins leave the element
// out, so the emulator must also accept a sum without Coins.
std::string money(const std::string& name, long long bills, int coins = 0) {
    return "<" + name + "><Bills>" + std::to_string(bills) + "</Bills>" +
           (coins ? "<Coins>" + std::to_string(coins) + "</Coins>" : "") + "</" + name + ">";
}

// The quantity is in thousandths: 2000 is two pieces, 500 is half of one. The extra markup lands
// between the price and the section, which is how a discount or an excise stamp is added.
std::string item(const std::string& name, int quantity, long long bills, int coins = 0,
                 const std::string& extra = {}) {
    return "<Item><Name>" + name + "</Name><Quantity>" + std::to_string(quantity) + "</Quantity>" +
           money("Price", bills, coins) + extra + "<Section>1</Section></Item>";
}

// The tests use operation 2 for a sale and 3 for a return.
std::string check(int operation, const std::string& items, const std::string& payments) {
    return "<Operation>" + std::to_string(operation) + "</Operation><Commodity round=\"2\">" + items +
           "</Commodity><Payments>" + payments + "</Payments>";
}

std::string payment(int type, long bills, int coins = 0) {
    return "<Payment><Paymenttype>" + std::to_string(type) + "</Paymenttype>" + money("Sum", bills, coins) +
           "</Payment>";
}

// Throws on text that is not well-formed XML, which fails the calling test.
ptree parse(const std::string& body) {
    std::istringstream in(body);
    ptree doc;
    boost::property_tree::read_xml(in, doc, boost::property_tree::xml_parser::trim_whitespace);
    return doc;
}

// Keeps document order, so comparing the result checks the order of the fields as well as their
// names. The property tree stores an element's attributes in a first child called <xmlattr>, which
// is why that name leads some of the expected lists.
std::string child_names(const ptree& element) {
    std::string names;
    for (const auto& [name, child] : element)
        names += (names.empty() ? "" : " ") + name;
    return names;
}

struct exchange_case {
    std::string root;
    std::string children;
    std::string expected_names;
};

class emulator_test : public ::testing::Test {
protected:
    // Cash of 100000 cents is 1000.00, the limit the refusal cases are measured against. The fixed
    // clock lets a test compare DateTime as text, and the document and ticket numbers keep their
    // defaults.
    register_state open_day() {
        register_state st;
        st.shift_open = true;
        st.shift_number = 4;
        st.cash_cents = 100000;
        st.clock = "2022-03-31T10:15:00";
        return st;
    }

    // The client is a temporary, so each call opens a connection of its own and drops it after one
    // exchange.
    response post(const std::string& body) { return client(emu.port()).post(body); }

    // Returns the content of the root, so the callers' paths start below it: "Errorcode", not
    // "Status.Errorcode".
    ptree answer(const std::string& body, const std::string& root) {
        const response r = post(body);
        EXPECT_EQ(r.status, 200) << r.head;
        const ptree doc = parse(r.body);
        EXPECT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc.front().first, root) << r.body;
        return doc.front().second;
    }

    // GoogleTest builds a new fixture for each test, so state, scripts and recorded requests do
    // not carry over from one test to the next.
    register_emulator emu{user, password, open_day()};
};

TEST_F(emulator_test, every_exchange_answers_with_its_root_and_fields) {
    // The Backlog element appears only while the state has a backlog, and the expected names of
    // Status and Report include it.
    emu.modify([](register_state& st) {
        st.backlog = ostrel::emulator::backlog_state{3, 17, "2022-03-30T09:00:00"};
    });
    // The cases run in this order on one state. The check comes before both reports so that they
    // count one sale of 2 × 150.50 = 301.00, and the report of type 0 comes last because it closes
    // the shift.
    const exchange_case cases[] = {
        {"Information", "",
         "Errorcode Rnm Tnm Snm PosTitle PosAddress OrgTitle OrgAddress Biniin Okved DomainType Inm Ip Port"},
        {"Status", "",
         "Errorcode Demomode Mode Registration Shiftopen Shiftnumber Ticketnumber Documentnumber Checknumber "
         "Paperpresent Backlog Cashbalance"},
        {"OpenShift", "", "<xmlattr> Errorcode ShiftNumber"},
        {"FiscalCheck", check(2, item("Хлеб", 2000, 150, 50), payment(0, 301)),
         "<xmlattr> Errorcode ShiftNumber TicketNumber CheckNumber FiscalSign"},
        {"Report", "<Type>1</Type>",
         "<xmlattr> Errorcode ShiftNumber Ticketnumber Documentnumber CashBalance Counters Backlog"},
        {"Print", "<Document><String>строка</String></Document>", "Errorcode"},
        {"CashInOut", "<Operation>0</Operation>" + money("Sum", 10), "Errorcode"},
        {"Repeat", "<Type>0</Type>", "Errorcode"},
        {"Periphery", "<Drawer>1</Drawer>", "Errorcode"},
        {"Report", "<Type>0</Type>",
         "<xmlattr> Errorcode ShiftNumber Ticketnumber Documentnumber CashBalance Counters Backlog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + c.children);
        const ptree a = answer(request(c.root, c.children), c.root);
        EXPECT_EQ(child_names(a), c.expected_names);
        EXPECT_EQ(a.get<std::string>("Errorcode"), "0");
        // rfind with position 0 can match only at the start, so this asks whether the expected
        // list begins with the attributes.
        if (c.expected_names.rfind("<xmlattr>", 0) == 0) {
            EXPECT_EQ(a.get<std::string>("<xmlattr>.DateTime"), "2022-03-31T10:15:00");
        }
        if (c.root == "Report") {
            const ptree& counters = a.get_child("Counters");
            // The counters stand in order of operation, 0 to 3, so the third belongs to sales.
            // ASSERT stops the test here, before the iterator could step past a shorter list.
            ASSERT_EQ(counters.size(), 4u);
            EXPECT_EQ(counters.front().second.get<std::string>("<xmlattr>.CheckCount"), "0");
            EXPECT_EQ(std::next(counters.begin(), 2)->second.get<std::string>("<xmlattr>.CheckCount"), "1");
            EXPECT_EQ(std::next(counters.begin(), 2)->second.get<std::string>("<xmlattr>.TotalChecksAmount"),
                      "301.00");
            EXPECT_EQ(a.get<std::string>("Backlog.<xmlattr>.Counter"), "3");
            EXPECT_EQ(a.get<std::string>("Backlog.<xmlattr>.FirstDateTime"), "2022-03-30T09:00:00");
        }
    }
    const ptree info = answer(request("Information"), "Information");
    EXPECT_EQ(info.get<std::string>("PosTitle"), "Касса 1");
    EXPECT_EQ(info.get<std::string>("OrgTitle"), "ТОО \"Острел Тест\"");

    // Two kinds of absence: an empty rnm is still sent as an empty element, since get() would
    // throw if Rnm were missing, while a reset backlog removes its element altogether.
    emu.modify([](register_state& st) {
        st.info.rnm.clear();
        st.backlog.reset();
    });
    EXPECT_EQ(answer(request("Information"), "Information").get<std::string>("Rnm"), "");
    EXPECT_EQ(answer(request("Status"), "Status").count("Backlog"), 0u);
}

TEST_F(emulator_test, login_is_checked_and_a_refusal_changes_nothing) {
    const register_state before = emu.state();
    // The cash cases sit right at the limit: 1000.01 is asked from a drawer of 1000.00, and a
    // return of 2000 cash exceeds it too. The request without a password is written by hand
    // because request() puts one in. For the ingot, 9000000000000 bills are 9 × 10^14 hundredths;
    // times 2 × 10^9 thousandths, and divided by 1000, that is 1.8 × 10^21, above the 64-bit limit
    // of about 9.2 × 10^18.
    const struct {
        std::string body;
        std::string code;
    } cases[] = {
        {request("CashInOut", "<Operation>0</Operation>" + money("Sum", 5), "кассир2"), "1"},
        {request("CashInOut", "<Operation>0</Operation>" + money("Sum", 5), user, "p&ss"), "2"},
        {"<CashInOut><User>" + user + "</User><Operation>0</Operation></CashInOut>", "62"},
        {request("CashInOut", "<Operation>0</Operation>"), "62"},
        {request("CashInOut", "<Operation>x</Operation>" + money("Sum", 5)), "68"},
        {request("CashInOut", "<Operation>0</Operation>" + money("Sum", 0)), "51"},
        {request("CashInOut", "<Operation>1</Operation>" + money("Sum", 1000, 1)), "9"},
        {request("FiscalCheck", check(3, item("Возврат", 1000, 2000), payment(0, 2000))), "9"},
        {request("FiscalCheck", check(7, item("Хлеб", 1000, 1), payment(0, 1))), "68"},
        {request("Report", "<Type>2</Type>"), "68"},
        // Amounts that would wrap a 64-bit total are refused, not wrapped.
        {request("FiscalCheck", check(2, item("Слиток", 2000000000, 9000000000000), payment(0, 1))), "68"},
        {request("FiscalCheck", check(2, item("Хлеб", 1000, 1), payment(0, -1))), "68"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A refusal keeps the root of its request, so the expected root is read from the request
        // itself.
        const ptree a = answer(c.body, parse(c.body).front().first);
        EXPECT_EQ(child_names(a), "Errorcode");
        EXPECT_EQ(a.get<std::string>("Errorcode"), c.code);
    }
    // A refused operation must use up no document or ticket number, besides leaving the cash
    // alone.
    const register_state after = emu.state();
    EXPECT_EQ(after.cash_cents, before.cash_cents);
    EXPECT_EQ(after.document_number, before.document_number);
    EXPECT_EQ(after.ticket_number, before.ticket_number);

    // Requests without a single known root have no root to answer under, so they are refused by
    // HTTP status and not by an Errorcode.
    const struct {
        std::string body;
        int status;
    } http_cases[] = {{"not xml", 400}, {request("Unknown"), 400}, {"<a/><b/>", 400}};
    for (const auto& c : http_cases)
        EXPECT_EQ(post(c.body).status, c.status) << c.body;
    // Body and login are valid here, so the method alone, and then the path alone, causes the
    // refusal.
    EXPECT_EQ(client(emu.port()).post(request("Status"), true, "GET").status, 405);
    EXPECT_EQ(client(emu.port()).post(request("Status"), true, "POST", "/x").status, 404);
}

TEST_F(emulator_test, state_follows_a_trading_day) {
    // Replaces the fixture's open day with the default state: shift closed, no cash, numbering
    // from the start. Both reports then answer 71.
    emu.set_state([] {
        register_state st;
        st.clock = "2022-03-31T10:15:00";
        return st;
    }());
    EXPECT_EQ(answer(request("Report", "<Type>1</Type>"), "Report").get<std::string>("Errorcode"), "71");
    EXPECT_EQ(answer(request("Report", "<Type>0</Type>"), "Report").get<std::string>("Errorcode"), "71");

    EXPECT_EQ(answer(request("OpenShift"), "OpenShift").get<int>("ShiftNumber"), 1);
    // Opening an open shift again succeeds with the same number. It takes no document number
    // either, or the count of six further down would be seven.
    EXPECT_EQ(answer(request("OpenShift"), "OpenShift").get<int>("ShiftNumber"), 1);

    // Sale of 2 × 150.50 and 0.5 × 99.99 (50.00 after rounding) less 10 discount: 341.00, paid 400 cash
    // (59 change) and nothing else.
    const ptree sale = answer(
        request("FiscalCheck",
                check(2, item("Хлеб", 2000, 150, 50) + item("Сыр", 500, 99, 99, money("DiscountSum", 10)),
                      payment(0, 400))),
        "FiscalCheck");
    EXPECT_EQ(sale.get<int>("ShiftNumber"), 1);
    EXPECT_EQ(sale.get<int>("TicketNumber"), 1);
    EXPECT_EQ(sale.get<int>("CheckNumber"), 1);
    const std::string first_sign = sale.get<std::string>("FiscalSign");
    EXPECT_EQ(first_sign.size(), 10u);
    // Return of 100 paid by card; cash stays.
    const ptree back =
        answer(request("FiscalCheck", check(3, item("Хлеб", 1000, 100), payment(1, 100))), "FiscalCheck");
    EXPECT_EQ(back.get<int>("CheckNumber"), 2);
    EXPECT_NE(back.get<std::string>("FiscalSign"), first_sign);

    answer(request("CashInOut", "<Operation>0</Operation>" + money("Sum", 150)), "CashInOut");
    answer(request("CashInOut", "<Operation>1</Operation>" + money("Sum", 20, 50)), "CashInOut");
    // 341.00 from the sale (400 less 59 change), plus 150.00 put in, less 20.50 taken out, is
    // 470.50. The return went to a card and does not count.
    EXPECT_EQ(answer(request("Status"), "Status").get<std::string>("Cashbalance"), "470.50");
    {
        // The driver's tests run under a comma locale in the same process.
        struct comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
            std::string do_grouping() const override { return "\3"; }
        };
        // The locale object owns the new facet and deletes it. The emulator shares the process and
        // so its global locale; a number formatted through that would come out as 470,50. The old
        // locale is put back before the comparison.
        const std::locale before = std::locale::global(std::locale(std::locale::classic(), new comma));
        const std::string balance = answer(request("Status"), "Status").get<std::string>("Cashbalance");
        std::locale::global(before);
        EXPECT_EQ(balance, "470.50");
    }

    const ptree x = answer(request("Report", "<Type>1</Type>"), "Report");
    EXPECT_EQ(x.get<std::string>("CashBalance"), "470.50");

    const ptree status = answer(request("Status"), "Status");
    EXPECT_EQ(status.get<std::string>("Shiftopen"), "true");
    EXPECT_EQ(status.get<int>("Shiftnumber"), 1);
    EXPECT_EQ(status.get<int>("Ticketnumber"), 2);
    EXPECT_EQ(status.get<int>("Checknumber"), 2);
    // Open shift, two checks, two cash operations, the X report.
    EXPECT_EQ(status.get<int>("Documentnumber"), 6);

    // Type 0 closes the shift: the answer still carries shift 1 and takes document 7. The same
    // report of type 1 above left the shift open.
    const ptree z = answer(request("Report", "<Type>0</Type>"), "Report");
    EXPECT_EQ(z.get<int>("ShiftNumber"), 1);
    EXPECT_EQ(z.get<int>("Ticketnumber"), 2);
    EXPECT_EQ(z.get<int>("Documentnumber"), 7);
    std::vector<std::string> counters;
    for (const auto& [name, c] : z.get_child("Counters"))
        counters.push_back(c.get<std::string>("<xmlattr>.Operation") + ":" +
                           c.get<std::string>("<xmlattr>.CheckCount") + ":" +
                           c.get<std::string>("<xmlattr>.TotalChecksAmount"));
    // Each entry reads operation:count:total. The sale is counted at 341.00, after rounding and
    // discount, not at the 400 handed over.
    EXPECT_EQ(counters, (std::vector<std::string>{"0:0:0.00", "1:0:0.00", "2:1:341.00", "3:1:100.00"}));
    EXPECT_EQ(answer(request("Report", "<Type>1</Type>"), "Report").get<std::string>("Errorcode"), "71");

    EXPECT_EQ(answer(request("OpenShift"), "OpenShift").get<int>("ShiftNumber"), 2);
    const ptree next =
        answer(request("FiscalCheck", check(2, item("Хлеб", 1000, 1), payment(0, 1))), "FiscalCheck");
    // The check number starts again with each shift, while the ticket number runs on: two tickets
    // in shift 1 make this the third.
    EXPECT_EQ(next.get<int>("CheckNumber"), 1);
    EXPECT_EQ(next.get<int>("TicketNumber"), 3);

    // Missing paper stops printing but not the drawer, whose opening is counted in the state.
    emu.modify([](register_state& st) { st.paper_present = false; });
    EXPECT_EQ(answer(request("Print", "<Document/>"), "Print").get<std::string>("Errorcode"), "41");
    EXPECT_EQ(answer(request("Periphery", "<Drawer>1</Drawer>"), "Periphery").get<std::string>("Errorcode"),
              "0");
    EXPECT_EQ(emu.state().drawer_openings, 1);
}

TEST_F(emulator_test, scripted_answers_replace_or_bend_the_normal_one) {
    // The http_status cases keep the normal body and change only the status. Port is the last
    // field of Information, so without it Ip meets the closing tag. DateTime is the only attribute
    // of OpenShift, so without it the root has none. The 4 is the shift number set by open_day().
    const struct {
        script s;
        std::string sent_root;
        int status;
        std::string body_check; // substring of the body, or "" for an exact empty-children check below
    } cases[] = {
        {script::error(3), "Status", 200, "<Status><Errorcode>3</Errorcode></Status>"},
        {script::http_status(500), "Status", 500, "<Errorcode>0</Errorcode><Demomode>"},
        {script::http_status(401), "Information", 401, "<Rnm>"},
        {script::non_xml(), "Status", 200, "this is not XML <"},
        {script::raw_body("<Status><Errorcode>0</Errorcode></Status>"), "Status", 200,
         "<Status><Errorcode>0</Errorcode></Status>"},
        {script::wrong_root("Status"), "Information", 200, "<Status><Errorcode>0</Errorcode><Rnm>"},
        {script::missing("Port"), "Information", 200, "<Ip>127.0.0.1</Ip></Information>"},
        {script::missing("<xmlattr>.DateTime"), "OpenShift", 200, "<OpenShift><Errorcode>"},
        {script::renamed("ShiftNumber", "Shiftnumber"), "OpenShift", 200, "<Shiftnumber>4</Shiftnumber>"},
        {script::edited([](ptree& doc) { doc.get_child("Report.Counters").put("<xmlattr>.Total", "4"); }),
         "Report", 200, "<Counters Total=\"4\"><Counter "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body_check);
        emu.push(c.s);
        // Only Report needs a child here; type 1 leaves the shift open.
        const response r = post(request(c.sent_root, c.sent_root == "Report" ? "<Type>1</Type>" : ""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.body_check), std::string::npos) << r.body;
    }

    // A script for one root waits for a request of that root; the others pass.
    emu.push(script::error(12, "FiscalCheck"));
    // The waiting script neither blocks nor alters this request, and it stays in the queue until a
    // FiscalCheck comes.
    EXPECT_EQ(answer(request("Status"), "Status").get<std::string>("Errorcode"), "0");
    EXPECT_EQ(emu.pending_scripts(), 1u);
    EXPECT_EQ(answer(request("FiscalCheck", check(2, item("Хлеб", 1000, 1), payment(0, 1))), "FiscalCheck")
                  .get<std::string>("Errorcode"),
              "12");
    // The scripted error takes the place of the operation: the check was valid, yet no ticket was
    // issued.
    EXPECT_EQ(emu.state().ticket_number, 0);

    emu.push(script::closed_early());
    const response early = post(request("Status"));
    EXPECT_TRUE(early.eof_before_any_byte);

    emu.push(script::reset_connection());
    const response reset = post(request("Status"));
    // A reset must reach the client as an error of its own, distinct from the plain EOF of the
    // early close above.
    EXPECT_EQ(reset.error, asio::error::connection_reset);
    EXPECT_TRUE(reset.head.empty());

    emu.push(script::raw_body("<Status><Errorcode>0</Errorcode></Status>"));
    emu.push(script{});
    // Scripts left in the queue would change the answer measured next.
    emu.clear_scripts();
    EXPECT_EQ(emu.pending_scripts(), 0u);

    // Taken from a full answer to the same request. The cut answer still announces this length in
    // its head, so the client reads status 200, waits for the rest and ends in EOF with half the
    // body.
    const std::size_t whole = post(request("Information")).body.size();
    script midway;
    midway.what = script::action::close_midway;
    emu.push(midway);
    const response half = post(request("Information"));
    EXPECT_EQ(half.status, 200);
    EXPECT_EQ(half.error, asio::error::eof);
    EXPECT_EQ(half.body.size(), whole / 2);
}

TEST_F(emulator_test, stalls_hold_the_answer_until_released_or_stopped) {
    emu.push(script::stalled("Status"));
    // post() blocks until the answer comes, so it needs its own thread; launch::async also rules
    // out a deferred start, which would send nothing before get().
    auto stalled = std::async(std::launch::async, [this] { return post(request("Status")); });
    // The count covers all requests since the start of the test and includes those still held. The
    // stalled one is 1, Information 2, the long delay 3, the short one 4 and the last stall 5.
    ASSERT_TRUE(emu.wait_for_requests(1, 10s));
    EXPECT_EQ(stalled.wait_for(50ms), std::future_status::timeout);
    // Other connections are served meanwhile.
    EXPECT_EQ(answer(request("Information"), "Information").get<std::string>("Errorcode"), "0");
    emu.release_stalls();
    EXPECT_EQ(stalled.get().status, 200);

    script long_delay = script::delayed(1h);
    emu.push(long_delay);
    auto delayed = std::async(std::launch::async, [this] { return post(request("Status")); });
    ASSERT_TRUE(emu.wait_for_requests(3, 10s));
    // Releasing ends a timed delay early as well; otherwise get() would wait out the hour.
    emu.release_stalls();
    EXPECT_EQ(delayed.get().status, 200);

    emu.push(script::delayed(1ms));
    EXPECT_EQ(post(request("Status")).status, 200);

    emu.push(script::stalled());
    auto never = std::async(std::launch::async, [this] { return post(request("Status")); });
    ASSERT_TRUE(emu.wait_for_requests(5, 10s));
    // Stopping closes a held connection without sending a byte, and a second stop() must return
    // too.
    emu.stop();
    EXPECT_TRUE(never.get().eof_before_any_byte);
    emu.stop();
}

TEST_F(emulator_test, zero_and_control_bytes_in_a_marking_are_characters_of_its_text) {
    // The explicit length keeps the two final zero bytes: 17 characters, the separator, 6 more and
    // 2 zeros are 26. The literal is split because a \x escape would otherwise swallow the hex
    // digits that follow it.
    const std::string stamp("04607012345678ABC\x1D"
                            "91ee07\0\0",
                            26);
    const std::string body =
        request("FiscalCheck", check(2, item("Хлеб", 1000, 1, 0, "<ExciseStamp>" + stamp + "</ExciseStamp>"),
                                     payment(0, 1)));
    answer(body, "FiscalCheck");
    ASSERT_TRUE(emu.wait_for_requests(1, 10s));
    const auto got = emu.requests().back();
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.root, "FiscalCheck");
    EXPECT_EQ(got.xml().get<std::string>("FiscalCheck.Commodity.Item.ExciseStamp"), stamp);
    // Outside a text a zero byte still breaks the document.
    EXPECT_EQ(post(std::string("<Status\0>", 9)).status, 400);
}

TEST_F(emulator_test, records_every_request_and_keeps_connections_alive_when_asked) {
    EXPECT_FALSE(emu.wait_for_requests(1, 1ms));
    const std::string body = request("Status");
    {
        // Three requests share this one connection. The first two ask for no close, and the third
        // does, after which the server must end it.
        client c(emu.port());
        EXPECT_EQ(c.post(body, false).status, 200);
        EXPECT_EQ(c.post(request("Information"), false).status, 200);
        const response last = c.post(body, true);
        EXPECT_NE(last.head.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(c.closed_by_server());
    }
    EXPECT_EQ(post("garbage").status, 400);
    ASSERT_TRUE(emu.wait_for_requests(4, 10s));
    const auto got = emu.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].root, "Status");
    // Header names are looked up without regard to case, and a header that was not sent gives an
    // empty string.
    EXPECT_EQ(got[0].header("content-type"), "application/xml");
    EXPECT_EQ(got[0].header("Connection"), "");
    EXPECT_EQ(got[2].header("CONNECTION"), "close");
    EXPECT_EQ(got[0].xml().get<std::string>("Status.Password"), password);
    EXPECT_EQ(got[1].root, "Information");
    // Requests 0 and 2 came over the kept connection, while the garbage opened a second one, which
    // makes two accepted in all. Garbage is recorded too, with an empty root.
    EXPECT_EQ(got[0].connection, got[2].connection);
    EXPECT_NE(got[0].connection, got[3].connection);
    EXPECT_EQ(got[3].root, "");
    EXPECT_EQ(got[3].body, "garbage");
    EXPECT_EQ(emu.connections_accepted(), 2u);
    emu.clear_requests();
    EXPECT_EQ(emu.request_count(), 0u);
}

} // namespace
