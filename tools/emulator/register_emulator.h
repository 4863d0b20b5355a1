// A cash register on loopback, for tests and the demo.
//
// An HTTP/1.1 server on 127.0.0.1 (port picked by the OS) that answers the
// register's XML protocol: a POST to "/" whose UTF-8 body has one of the roots
// Information, Status, OpenShift, Report, FiscalCheck, Print, CashInOut,
// Repeat, Periphery is answered with the root of the same name, "Errorcode"
// first, then the fields of that answer. It keeps a register's state and lets
// a test script faults per request and inspect every request it received.
//
// Register behaviour (Errorcode values are the register's own):
//   - User or Password missing: 62; wrong User: 1; wrong Password: 2.
//     Nothing changes on any error answer.
//   - A required request field missing: 62; a field that does not convert, a
//     negative payment or an amount beyond 10^13 units (or a total that would
//     overflow): 68.
//   - Report with Type 0 (close shift) or 1 (X report) on a closed shift: 71.
//   - FiscalCheck and CashInOut open a shift when none is open.
//   - OpenShift on an open shift answers that shift again.
//   - CashInOut with a zero Sum: 51; taking out (or paying back in a check)
//     more cash than the drawer holds: 9.
//   - Printing anything (check, report, text, repeat, cash in/out, opening a
//     shift) without paper: 41.
//   - Counters: document_number grows with every printed document,
//     ticket_number with every fiscal check (never reset), check_number with
//     every check of the shift (reset when a shift opens).
//   - A check's total is the sum of Price × Quantity / 1000 − DiscountSum +
//     MarkupSum over its Items; cash moves by the cash paid, less any change
//     (cash beyond the total minus the other payments).
//   - Not-XML body, another root or a second top element: HTTP 400, empty
//     body. Another method than POST: 405; another path than "/": 404.
//   - A zero byte inside a text is a character of that text.
//
// Answers (exact names; date-times are ISO extended, seconds, no zone):
//   Information  Errorcode Rnm Tnm Snm PosTitle PosAddress OrgTitle OrgAddress
//                Biniin Okved DomainType Inm Ip Port
//   Status       Errorcode Demomode Mode Registration Shiftopen Shiftnumber
//                Ticketnumber Documentnumber Checknumber Paperpresent
//                [Backlog Counter= FirstNumber= FirstDateTime=] Cashbalance
//   OpenShift    DateTime=; Errorcode ShiftNumber
//   Report       DateTime=; Errorcode ShiftNumber Ticketnumber Documentnumber
//                CashBalance Counters(4 × Counter Operation= CheckCount=
//                TotalChecksAmount=, operation codes 0..3) [Backlog]
//   FiscalCheck  DateTime=; Errorcode ShiftNumber TicketNumber CheckNumber
//                FiscalSign
//   Print, CashInOut, Repeat, Periphery   Errorcode
// Booleans are "true"/"false", amounts have a point and two decimals; number
// formatting never depends on the process locale.
//
// Scripting: push() queues a script; each request takes (and removes) the
// first queued script whose root is empty or equals the request's root; a
// request with no matching script gets the normal answer. A client's retry
// after a dropped connection is a request of its own. `edit` runs on the
// server thread; if it throws, the answer is HTTP 500. A stall holds the
// answer until release_stalls() or stop(); release_stalls() releases the
// stalls in progress, so call it after wait_for_requests() saw the request.
//
// Keep-alive: a request with "Connection: close" (or HTTP/1.0 without
// keep-alive) is answered with "Connection: close" and the connection is
// closed; otherwise the connection stays open for the next request.
//
// Thread safety: every public operation may be called from any thread. The
// server runs on its own thread; stop() (and the destructor) closes every
// connection and joins it.
#pragma once

#include <array>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::emulator {

// The thirteen texts of the Information answer, sent as they stand ("0" and
// "-" are what a real register sends for an absent value; empty is allowed).
struct identity {
    std::string rnm = "010100012345";
    std::string tnm = "KKT-OST-01";
    std::string snm = "OST0012345";
    std::string pos_title = "Касса 1";
    std::string pos_address = "г. Алматы, ул. Абая, 1";
    std::string org_title = "ТОО \"Острел Тест\"";
    std::string org_address = "г. Алматы, ул. Абая, 1, офис 2";
    std::string biniin = "123456789012";
    std::string okved = "47.11";
    std::string domain_type = "Торговля";
    std::string inm = "9988776655";
    std::string ip = "127.0.0.1";
    std::string port = "8080";
};

// Checks of one register operation code in the current shift.
struct operation_totals {
    std::int32_t check_count = 0;
    std::int64_t total_cents = 0;
};

struct backlog_state {
    std::int32_t counter = 0;
    std::int32_t first_number = 0;
    std::string first_date_time = "2022-03-31T10:15:00";
};

struct register_state {
    identity info;
    bool demo_mode = false;
    bool mode = false; // offline
    bool registration = true;
    bool shift_open = false;
    std::int32_t shift_number = 0; // the open shift, or the last one closed
    std::int32_t ticket_number = 0;
    std::int32_t document_number = 0;
    std::int32_t check_number = 0;
    bool paper_present = true;
    std::int64_t cash_cents = 0;
    // By register operation code: 0 purchase, 1 purchase return, 2 sale,
    // 3 sale return; the order of the Report's Counters. Reset by Report Type 0.
    std::array<operation_totals, 4> counters{};
    // Written into Status and Report answers only when present.
    std::optional<backlog_state> backlog;
    // Date-time text of every answer; empty: the current local time.
    std::string clock;
    // What the register did besides its counters (for assertions).
    std::string last_fiscal_sign;
    std::int32_t texts_printed = 0;
    std::int32_t repeats = 0;
    std::int32_t drawer_openings = 0;
    std::int32_t x_reports = 0;
};

struct recorded_request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // in order received
    std::string body;                                         // raw bytes
    std::string root;       // the body's document element; empty when not XML
    std::size_t connection; // 0-based number of the TCP connection it came on

    // First header of that name (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
    // The body as a property tree (attributes under "<xmlattr>"); throws when
    // it is not XML.
    boost::property_tree::ptree xml() const;
};

struct script {
    enum class action {
        answer,       // the normal answer (the register acts), then `edit`, with `status`
        errorcode,    // root + Errorcode `errorcode` only; the register does nothing
        raw,          // `status` with `body` as it stands; the register does nothing
        early_close,  // close the connection before any byte of an answer
        reset,        // abort the connection (RST)
        close_midway, // the normal head and half of the body, then close
    };

    std::string root; // requests it applies to; empty: the next request of any root
    action what = action::answer;
    int status = 200;
    unsigned errorcode = 0;
    std::string body;
    // Changes the answer document (its root holds the answer element).
    std::function<void(boost::property_tree::ptree&)> edit;
    bool stall = false;                             // wait until release_stalls() or stop()
    std::optional<std::chrono::milliseconds> delay; // wait this long (cut short by stop())

    // Builders; `for_root` empty means the next request whatever its root.
    static script error(unsigned code, std::string for_root = {});
    static script http_status(int status, std::string for_root = {}); // normal body
    static script raw_body(std::string body, int status = 200, std::string for_root = {});
    static script non_xml(std::string for_root = {});
    static script wrong_root(std::string name, std::string for_root = {});
    // `path` is relative to the answer element, "."-separated, attributes as
    // "<xmlattr>.DateTime"; the first child of that name is removed/renamed.
    static script missing(std::string path, std::string for_root = {});
    static script renamed(std::string path, std::string new_name, std::string for_root = {});
    static script edited(std::function<void(boost::property_tree::ptree&)> edit, std::string for_root = {});
    static script stalled(std::string for_root = {});
    static script delayed(std::chrono::milliseconds delay, std::string for_root = {});
    static script closed_early(std::string for_root = {});
    static script reset_connection(std::string for_root = {});
};

class register_emulator {
public:
    // Starts listening and serving at once.
    register_emulator(std::string user, std::string password, register_state initial = {});
    ~register_emulator();
    register_emulator(const register_emulator&) = delete;
    register_emulator& operator=(const register_emulator&) = delete;

    std::uint16_t port() const;
    // Closes the listener and every connection (stalls included) and joins the
    // server thread; idempotent.
    void stop();

    register_state state() const;
    void set_state(register_state state);
    void modify(const std::function<void(register_state&)>& change);

    void push(script s);
    void clear_scripts();
    std::size_t pending_scripts() const;
    void release_stalls();

    std::vector<recorded_request> requests() const;
    std::size_t request_count() const;
    // True once at least n requests were received; false after the time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_requests();
    std::size_t connections_accepted() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace ostrel::emulator
