/*
 * Plays a fiscal register over HTTP on a loopback port, for programs that need one to talk to. One
 * I/O thread accepts connections, and each session reads a request, has the server record it and
 * take the first script that fits, and then sends the answer. Without a script that interferes,
 * the request is carried out on a copy of the register's state, which replaces the state only on
 * success. The public methods are called from other threads and share the state, scripts and
 * recorded requests with the I/O thread under one mutex. A script therefore has to be pushed
 * before the request it is meant for.
 */
#include "tools/emulator/register_emulator.h"

#include <boost/asio.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <http_parser.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/portable/portable.h"

namespace ostrel::emulator {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::property_tree::ptree;

// A root that is not listed here gets HTTP 400. A new kind of request needs both an entry here and
// a branch in register_logic::answer; with the entry alone it would be answered with a bare
// Errorcode of 0.
constexpr std::string_view request_roots[] = {"Information", "Status",      "OpenShift",
                                              "Report",      "FiscalCheck", "Print",
                                              "CashInOut",   "Repeat",      "Periphery"};

// The register's own error codes.
enum : unsigned {
    wrong_user = 1,
    wrong_password = 2,
    not_enough_cash = 9,
    printer_error = 41,
    zero_cash_sum = 51,
    missing_field = 62,
    bad_field = 68,
    report_on_closed_shift = 71,
};

// Thrown from wherever a request turns out to be unacceptable and caught in server::act, which
// answers with the code and drops the changed copy of the state. It is not a std::exception, so
// the handlers for those do not catch it.
struct register_refusal {
    unsigned code;
};

// Folds ASCII letters only, whatever the locale, which is enough for HTTP header names. The sizes
// are compared first, since std::equal is given no end for the second text.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string format_cents(std::int64_t cents) {
    const bool negative = cents < 0;
    // Negated as an unsigned number, so even the smallest 64-bit value has a magnitude. For
    // example, 531950 gives 5319.50 and -5 gives -0.05.
    const std::uint64_t magnitude = negative ? 0 - std::uint64_t(cents) : std::uint64_t(cents);
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += '.';
    out += char('0' + magnitude % 100 / 10);
    out += char('0' + magnitude % 10);
    return out;
}

// The whole text has to be one decimal number. An empty text, a leading plus, surrounding spaces,
// trailing characters and a value beyond 64 bits give nullopt; a leading minus is accepted.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t value = 0;
    const auto end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

// Amounts beyond any register's range are refused rather than wrapped.
std::int64_t plus(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw register_refusal{bad_field};
    return sum;
}

// Halves away from zero; b > 0.
std::int64_t div_round(std::int64_t a, std::int64_t b) {
    // In 128 bits neither the negation nor adding half the divisor can overflow. With b = 1000,
    // 1499 gives 1, 1500 gives 2 and -1500 gives -2.
    const __int128 wide = a;
    return std::int64_t(wide >= 0 ? (wide + b / 2) / b : -((-wide + b / 2) / b));
}

// A clock set in the state fixes the time, which makes answers and fiscal signs repeatable;
// otherwise the local time of the machine is used.
std::string date_time_text(const register_state& st) {
    if (!st.clock.empty())
        return st.clock;
    const std::time_t now = std::time(nullptr);
    const std::tm local = ostrel::portable::local_time(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Stands in for the fiscal storage's sign: ten digits that depend on the
// register, the check and its time.
std::string make_fiscal_sign(const register_state& st, std::int64_t total, const std::string& when) {
    // An FNV-1a hash, whose unsigned multiplication is meant to wrap. The separators in the seed
    // keep neighbouring fields from running together: without them, ticket 1 with total 23 would
    // read like ticket 12 with total 3.
    std::uint64_t hash = 14695981039346656037ull;
    const std::string seed = st.info.rnm + '|' + std::to_string(st.ticket_number) + '|' +
                             std::to_string(total) + '|' + when + '|' + st.info.snm;
    for (const unsigned char c : seed) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // The remainder has at most ten digits, so the number of zeros to put in front cannot be
    // negative. A remainder of 42 becomes 0000000042.
    std::string sign = std::to_string(hash % 10000000000ull);
    return std::string(10 - sign.size(), '0') + sign;
}

// Looks among the direct children only and returns a reference into `node`, which must outlive its
// use. An element that is present but empty passes here.
const ptree& required(const ptree& node, const std::string& name) {
    const auto it = node.find(name);
    if (it == node.not_found())
        throw register_refusal{missing_field};
    return it->second;
}

// A missing element and an unreadable one are refused with different codes. An empty element
// counts as unreadable.
std::int64_t required_int(const ptree& node, const std::string& name) {
    const auto value = parse_int(required(node, name).data());
    if (!value)
        throw register_refusal{bad_field};
    return *value;
}

// Joins Bills and the optional Coins into cents. Coins must be 0 to 99 and takes its sign from
// Bills: 5 and 7 give 507, -5 and 7 give -507.
std::int64_t money_cents(const ptree& money) {
    const auto bills = required_int(money, "Bills");
    std::int64_t coins = 0;
    if (const auto it = money.find("Coins"); it != money.not_found()) {
        const auto value = parse_int(it->second.data());
        if (!value || *value < 0 || *value > 99)
            throw register_refusal{bad_field};
        coins = *value;
    }
    // With this bound the amount stays near 10^15 cents, far inside 64 bits, so the multiplication
    // below cannot overflow and neither can negating the result.
    constexpr std::int64_t max_bills = 10'000'000'000'000;
    if (bills > max_bills || bills < -max_bills)
        throw register_refusal{bad_field};
    return bills * 100 + (bills < 0 ? -coins : coins);
}

// Only a missing element gives nullopt. One that is present but malformed still refuses the
// request and is not taken for zero.
std::optional<std::int64_t> optional_money(const ptree& node, const std::string& name) {
    const auto it = node.find(name);
    if (it == node.not_found())
        return std::nullopt;
    return money_cents(it->second);
}

// Appends a child instead of using put(), so the name is not split at dots and a repeated name
// makes a further sibling instead of replacing the first.
void add(ptree& node, const std::string& name, std::string value) {
    node.push_back({name, ptree(std::move(value))});
}

void add(ptree& node, const std::string& name, std::int64_t value) {
    add(node, name, std::to_string(value));
}

// Needed because a bool passed to add() would choose the integer overload and be written as 1 or
// 0.
void add_bool(ptree& node, const std::string& name, bool value) {
    add(node, name, std::string(value ? "true" : "false"));
}

// Without a backlog the whole element is left out, not written with zeros.
void add_backlog(ptree& answer, const register_state& st) {
    if (!st.backlog)
        return;
    ptree backlog;
    backlog.put("<xmlattr>.Counter", std::to_string(st.backlog->counter));
    backlog.put("<xmlattr>.FirstNumber", std::to_string(st.backlog->first_number));
    backlog.put("<xmlattr>.FirstDateTime", st.backlog->first_date_time);
    answer.push_back({"Backlog", std::move(backlog)});
}

// A refusal carries the root of its request and nothing but the code, without the DateTime
// attribute that some successful answers have.
ptree error_document(const std::string& root, unsigned code) {
    ptree doc;
    add(doc.add_child(root, ptree()), "Errorcode", std::int64_t(code));
    return doc;
}

std::string write_document(const ptree& doc) {
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, doc, boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

// Throws xml_parser_error on malformed text. Comments are dropped because the tree would hold them
// as children: one before the root would be taken for the request element and make the document
// seem to have two.
ptree read_document(const std::string& body) {
    std::istringstream in(body);
    ptree doc;
    boost::property_tree::read_xml(in, doc,
                                   boost::property_tree::xml_parser::trim_whitespace |
                                       boost::property_tree::xml_parser::no_comments);
    return doc;
}

// A zero byte in a text, which the XML reader would take for the end of the
// document, is read as a character of the text, so that a request carrying
// one can still be looked at.
ptree read_request_document(const std::string& body) {
    if (body.find('\0') == std::string::npos)
        return read_document(body);
    std::string escaped;
    escaped.reserve(body.size() + 16);
    for (const char c : body) {
        if (c == '\0')
            escaped += "&#0;";
        else
            escaped += c;
    }
    return read_document(escaped);
}

// The register itself: one request element in, one answer element out. Works
// on a copy of the state that the caller keeps only when the answer is a
// success, so a refused request changes nothing.
class register_logic {
public:
    // Lives for one request and writes to the state it is given, which is the copy made in
    // server::act. The time is fixed here once, so the DateTime attribute and the fiscal sign of a
    // check use the same one.
    register_logic(register_state& st, std::string when) : st_(st), when_(std::move(when)) {}

    ptree answer(const std::string& root, const ptree& request) {
        ptree doc;
        ptree& a = doc.add_child(root, ptree());
        if (root == "OpenShift" || root == "Report" || root == "FiscalCheck")
            a.put("<xmlattr>.DateTime", when_);
        // Success is written first, before the request has been carried out. A method that refuses
        // throws, and this half-built answer is lost with it.
        add(a, "Errorcode", std::int64_t(0));
        if (root == "Information")
            information(a);
        else if (root == "Status")
            status(a);
        else if (root == "OpenShift")
            open_shift(a);
        else if (root == "Report")
            report(a, request);
        else if (root == "FiscalCheck")
            fiscal_check(a, request);
        else if (root == "Print")
            print(request);
        else if (root == "CashInOut")
            cash_in_out(request);
        else if (root == "Repeat")
            repeat(request);
        else if (root == "Periphery")
            periphery(request);
        return doc;
    }

private:
    // Called after the other checks of a request and before the state is changed, so a request
    // that is wrong in itself gets its own error code even when the paper is out.
    void need_paper() const {
        if (!st_.paper_present)
            throw register_refusal{printer_error};
    }

    // Check number and counters start again with each shift. Ticket number, document number and
    // cash are left alone and run on across shifts.
    void begin_shift() {
        st_.shift_open = true;
        ++st_.shift_number;
        st_.check_number = 0;
        st_.counters = {};
    }

    void information(ptree& a) const {
        const identity& i = st_.info;
        // The order of this table is the order of the elements in the answer. It holds pointers,
        // so the texts are copied only as they are added.
        const std::pair<const char*, const std::string*> fields[] = {{"Rnm", &i.rnm},
                                                                     {"Tnm", &i.tnm},
                                                                     {"Snm", &i.snm},
                                                                     {"PosTitle", &i.pos_title},
                                                                     {"PosAddress", &i.pos_address},
                                                                     {"OrgTitle", &i.org_title},
                                                                     {"OrgAddress", &i.org_address},
                                                                     {"Biniin", &i.biniin},
                                                                     {"Okved", &i.okved},
                                                                     {"DomainType", &i.domain_type},
                                                                     {"Inm", &i.inm},
                                                                     {"Ip", &i.ip},
                                                                     {"Port", &i.port}};
        for (const auto& [name, value] : fields)
            add(a, name, *value);
    }

    // Changes nothing and needs neither paper nor an open shift, so it answers in any state of the
    // register.
    void status(ptree& a) const {
        add_bool(a, "Demomode", st_.demo_mode);
        add_bool(a, "Mode", st_.mode);
        add_bool(a, "Registration", st_.registration);
        add_bool(a, "Shiftopen", st_.shift_open);
        add(a, "Shiftnumber", st_.shift_number);
        add(a, "Ticketnumber", st_.ticket_number);
        add(a, "Documentnumber", st_.document_number);
        add(a, "Checknumber", st_.check_number);
        add_bool(a, "Paperpresent", st_.paper_present);
        add_backlog(a, st_);
        add(a, "Cashbalance", format_cents(st_.cash_cents));
    }

    // With a shift already open this is not an error: the answer gives its number, no paper is
    // needed and no document is counted.
    void open_shift(ptree& a) {
        if (!st_.shift_open) {
            need_paper();
            begin_shift();
            ++st_.document_number;
        }
        add(a, "ShiftNumber", st_.shift_number);
    }

    // Type 0 closes the shift and type 1 only reports on it. The type is checked first, so a bad
    // one is refused with bad_field even when the shift is closed.
    void report(ptree& a, const ptree& request) {
        const auto type = required_int(request, "Type");
        if (type != 0 && type != 1)
            throw register_refusal{bad_field};
        if (!st_.shift_open)
            throw register_refusal{report_on_closed_shift};
        need_paper();
        ++st_.document_number;
        add(a, "ShiftNumber", st_.shift_number);
        add(a, "Ticketnumber", st_.ticket_number);
        add(a, "Documentnumber", st_.document_number);
        add(a, "CashBalance", format_cents(st_.cash_cents));
        ptree& counters = a.add_child("Counters", ptree());
        // Each operation gets a Counter, also one with no checks, and its index in the array is
        // its Operation number.
        for (std::size_t op = 0; op < st_.counters.size(); ++op) {
            ptree counter;
            counter.put("<xmlattr>.Operation", std::to_string(op));
            counter.put("<xmlattr>.CheckCount", std::to_string(st_.counters[op].check_count));
            counter.put("<xmlattr>.TotalChecksAmount", format_cents(st_.counters[op].total_cents));
            counters.push_back({"Counter", std::move(counter)});
        }
        add_backlog(a, st_);
        // Comes after the answer is filled, because closing clears the counters and a closing
        // report written later would show only zeros.
        if (type == 0) {
            st_.shift_open = false;
            st_.counters = {};
        } else {
            ++st_.x_reports;
        }
    }

    // Works out the total and the cash movement from the request before it changes the state. The
    // shift, the counters and the numbers follow once the balance and the paper have been checked.
    void fiscal_check(ptree& a, const ptree& request) {
        const auto operation = required_int(request, "Operation");
        if (operation < 0 || operation > 3)
            throw register_refusal{bad_field};
        std::int64_t total = 0;
        for (const auto& [name, item] : required(request, "Commodity")) {
            if (name != "Item")
                continue;
            required(item, "Name");
            // Quantity is in thousandths of a unit, so 1000 stands for one piece and 1250 for 1.25
            // kg. Zero and negative quantities are refused.
            const auto quantity = required_int(item, "Quantity");
            if (quantity <= 0 || quantity > INT32_MAX)
                throw register_refusal{bad_field};
            const auto price = money_cents(required(item, "Price"));
            // Price in cents times thousandths, brought back to cents by div_round. A price of
            // 800.00 and a quantity of 1.25 give 80000 * 1250 = 100000000, and dividing by 1000
            // leaves 100000, which is 1000.00.
            std::int64_t line = 0;
            if (__builtin_mul_overflow(price, quantity, &line))
                throw register_refusal{bad_field};
            total = plus(plus(total, div_round(line, 1000)), optional_money(item, "MarkupSum").value_or(0));
            total = plus(total, -optional_money(item, "DiscountSum").value_or(0));
        }
        std::int64_t cash = 0;
        std::int64_t other = 0;
        for (const auto& [name, payment] : required(request, "Payments")) {
            if (name != "Payment")
                continue;
            const auto type = required_int(payment, "Paymenttype");
            if (type < 0 || type > 3)
                throw register_refusal{bad_field};
            const auto sum = money_cents(required(payment, "Sum"));
            if (sum < 0)
                throw register_refusal{bad_field};
            // Only payment type 0 moves cash. Types 1 to 3 are summed together, as they matter
            // here only for how much is left to pay in cash.
            std::int64_t& kind = type == 0 ? cash : other;
            kind = plus(kind, sum);
        }
        // Change is the cash beyond what the other payments leave open. For 3280.00 with 1280.00
        // by other means, 2000.00 is due in cash: 2000.00 given leaves no change, while 2500.00
        // leaves 500.00 and still moves 2000.00. If the other payments exceed the total, nothing
        // is due and all the cash is change.
        const std::int64_t change =
            std::max<std::int64_t>(0, cash - std::max<std::int64_t>(0, plus(total, -other)));
        const std::int64_t cash_moved = cash - change;
        // Sales and purchase returns bring cash in; sale returns and purchases pay it out.
        const bool cash_comes_in = operation == 2 || operation == 1;
        const std::int64_t balance = plus(st_.cash_cents, cash_comes_in ? cash_moved : -cash_moved);
        if (balance < 0)
            throw register_refusal{not_enough_cash};
        need_paper();
        // A check on a closed shift opens one by itself. It has to happen before the numbers are
        // raised, since begin_shift sets the check number to 0 and the first check must get 1.
        if (!st_.shift_open)
            begin_shift();
        st_.cash_cents = balance;
        ++st_.counters[operation].check_count;
        st_.counters[operation].total_cents = plus(st_.counters[operation].total_cents, total);
        ++st_.ticket_number;
        ++st_.check_number;
        ++st_.document_number;
        // Made after the ticket number has gone up, because that number is part of the seed. Two
        // checks with the same total and time are therefore hashed from different seeds.
        st_.last_fiscal_sign = make_fiscal_sign(st_, total, when_);
        add(a, "ShiftNumber", st_.shift_number);
        add(a, "TicketNumber", st_.ticket_number);
        add(a, "CheckNumber", st_.check_number);
        add(a, "FiscalSign", st_.last_fiscal_sign);
    }

    // The Document element has to be there, but its content is not looked at. The print is counted
    // and takes a document number.
    void print(const ptree& request) {
        required(request, "Document");
        need_paper();
        ++st_.texts_printed;
        ++st_.document_number;
    }

    void cash_in_out(const ptree& request) {
        const auto operation = required_int(request, "Operation");
        if (operation != 0 && operation != 1)
            throw register_refusal{bad_field};
        const auto sum = money_cents(required(request, "Sum"));
        // A zero sum has an error code of its own, while a negative one is an ordinary bad field,
        // because the direction is given by Operation: 0 pays in, 1 pays out.
        if (sum == 0)
            throw register_refusal{zero_cash_sum};
        if (sum < 0)
            throw register_refusal{bad_field};
        if (operation == 1 && sum > st_.cash_cents)
            throw register_refusal{not_enough_cash};
        need_paper();
        // As with a check, moving cash on a closed shift opens a new one.
        if (!st_.shift_open)
            begin_shift();
        st_.cash_cents = plus(st_.cash_cents, operation == 0 ? sum : -sum);
        ++st_.document_number;
    }

    // Type must be present and a number, but which number makes no difference. A copy needs paper
    // and takes no document number.
    void repeat(const ptree& request) {
        required_int(request, "Type");
        need_paper();
        ++st_.repeats;
    }

    // Drawer is checked the same way as Type in repeat(). Opening the drawer works without paper.
    void periphery(const ptree& request) {
        required_int(request, "Drawer");
        ++st_.drawer_openings;
    }

    register_state& st_;
    std::string when_;
};

// The phrase is for people reading the exchange. A status that is not listed, which a script may
// ask for, gets a neutral word.
const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// server keeps weak pointers to its sessions and session calls back into server, so one of them
// has to be declared ahead.
class session;

struct reply {
    int status = 200;
    std::string body;
};

// Owns the listening socket, the I/O thread and what the register remembers. Session handlers run
// on that one thread; other threads reach the state, scripts and requests through mutex_, and have
// work done on the sessions by posting it to io_.
class server {
public:
    server(std::string user, std::string password, register_state initial)
        : user_(std::move(user)), password_(std::move(password)), state_(std::move(initial)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          port_(acceptor_.local_endpoint().port()) {
        // The first accept must be pending before the thread starts, because io_.run() returns at
        // once when it has no work and the server would be deaf.
        accept();
        thread_ = std::thread([this] {
            // An exception from a handler leaves run(), so it is called again to go on with the
            // remaining work. It returns normally once nothing is left to wait for, which happens
            // after shutdown().
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception&) {
                    // A handler's failure must not take the other connections down.
                }
            }
        });
    }

    ~server() { stop(); }

    std::uint16_t port() const { return port_; }

    // Only the first call does the work; a later one returns at once. The lock is let go before
    // the join, since handlers still running need it. It must not be called from the I/O thread,
    // which would then wait for itself.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
        }
        asio::post(io_, [this] { shutdown(); });
        if (thread_.joinable())
            thread_.join();
    }

    // Records the request and takes its script, if any.
    std::optional<script> receive(recorded_request request) {
        std::lock_guard lock(mutex_);
        // Copied because the request is moved into the list before the scripts are searched.
        const std::string root = request.root;
        requests_.push_back(std::move(request));
        arrived_.notify_all();
        // The oldest script that names this root, or names none, is taken and removed, so each
        // script serves one request and those for other roots keep their place.
        const auto it = std::find_if(scripts_.begin(), scripts_.end(),
                                     [&](const script& s) { return s.root.empty() || s.root == root; });
        if (it == scripts_.end())
            return std::nullopt;
        script s = std::move(*it);
        scripts_.erase(it);
        return s;
    }

    // Raw bodies and scripted error codes do not reach the register, so the state stays as it was.
    // Otherwise the request is really carried out, even if the script then edits the answer or
    // changes its status.
    reply answer(const recorded_request& request, const std::optional<ptree>& doc, const script& s) {
        if (s.what == script::action::raw)
            return {s.status, s.body};
        // An error document needs a root to answer under. A request without one goes to act(),
        // which turns it away with an HTTP error.
        reply r = s.what == script::action::errorcode && !request.root.empty()
                      ? reply{s.status, write_document(error_document(request.root, s.errorcode))}
                      : act(request, doc);
        if (s.edit && r.status == 200 && s.what != script::action::errorcode) {
            ptree edited = read_document(r.body);
            s.edit(edited);
            r.body = write_document(edited);
        }
        // The script's status replaces only a 200, so a 400, 404 or 405 from act() is still what
        // the client sees.
        if (r.status == 200)
            r.status = s.status;
        return r;
    }

    bool stopping() const { return stopping_; }
    asio::io_context& io() { return io_; }

    void release_stalls();

private:
    reply act(const recorded_request& request, const std::optional<ptree>& doc) {
        if (request.method != "POST")
            return {405, {}};
        if (request.path != "/")
            return {404, {}};
        const auto known = std::find(std::begin(request_roots), std::end(request_roots), request.root);
        // The body must be readable XML with exactly one known root element; otherwise the answer
        // is 400 and the register is not asked.
        if (!doc || doc->size() != 1 || known == std::end(request_roots))
            return {400, {}};
        const ptree& element = doc->front().second;
        // Held from the copy to the write back, so a change made through set_state() or modify()
        // in the meantime cannot be overwritten by an older copy.
        std::lock_guard lock(mutex_);
        register_state next = state_;
        try {
            // The credentials are checked before the request itself: first that both are present,
            // then the user, then the password, each with its own code.
            const auto user = element.find("User");
            const auto password = element.find("Password");
            if (user == element.not_found() || password == element.not_found())
                throw register_refusal{missing_field};
            if (user->second.data() != user_)
                throw register_refusal{wrong_user};
            if (password->second.data() != password_)
                throw register_refusal{wrong_password};
            register_logic logic(next, date_time_text(next));
            ptree answer = logic.answer(request.root, element);
            state_ = std::move(next);
            return {200, write_document(answer)};
        } catch (const register_refusal& refusal) {
            return {200, write_document(error_document(request.root, refusal.code))};
        }
    }

    void accept();

    void shutdown();

    std::string user_;
    std::string password_;

public:
    // The emulator's face reads and writes these under the lock.
    mutable std::mutex mutex_;
    // Signalled by receive() as a request is recorded and waited on by wait_for_requests().
    mutable std::condition_variable arrived_;
    register_state state_;
    std::deque<script> scripts_;
    std::vector<recorded_request> requests_;
    // Counts connections and also supplies the number of the next one, so the first is number 0.
    std::size_t accepted_ = 0;

private:
    // Guarded by mutex_ and set by the thread that calls stop(). It is kept apart from stopping_,
    // which the I/O thread sets and reads without a lock.
    bool stopped_ = false;
    // Declared before the acceptor and the port, since members are initialised in this order: the
    // acceptor needs the context and the port is read from the bound acceptor.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::thread thread_;
    // I/O thread only.
    bool stopping_ = false;
    // Weak, so the list does not keep a finished session alive. A session is held by the handlers
    // waiting on its behalf and goes away with the last of them.
    std::list<std::weak_ptr<session>> sessions_;
};

// One TCP connection: reads requests one at a time, answers each (or plays
// its script) and goes on while the client keeps the connection alive.
class session : public std::enable_shared_from_this<session> {
public:
    session(server& owner, tcp::socket socket, std::size_t number)
        : owner_(owner), socket_(std::move(socket)), timer_(owner.io()), number_(number) {
        http_parser_init(&parser_, HTTP_REQUEST);
        // The parser's callbacks are plain functions, and this pointer is how they find their
        // session.
        parser_.data = this;
    }

    // Separate from the constructor because read() calls shared_from_this(), which works only once
    // a shared_ptr owns the session.
    void start() { read(); }

    // May run more than once for a session: closing the socket makes a pending read end with an
    // error, and its handler closes again.
    void close() {
        boost::system::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    // Cancelling does not drop the wait: its handler still runs, with an error it ignores, and
    // sends the answer.
    void release() {
        if (stalled_)
            timer_.cancel();
    }

private:
    static const http_parser_settings& callbacks() {
        static const http_parser_settings settings = [] {
            http_parser_settings s{};
            // The parser may hand over a text in several pieces as they arrive from the socket, so
            // this and the other text callbacks append.
            s.on_url = [](http_parser* p, const char* at, size_t n) {
                self(p).url_.append(at, n);
                return 0;
            };
            s.on_header_field = [](http_parser* p, const char* at, size_t n) {
                auto& me = self(p);
                // A name piece opens a new header only at the start or after a value. If
                // Content-Type arrives as Cont and ent-Type, the second piece finds in_value_
                // false and extends the same name.
                if (me.headers_.empty() || me.in_value_)
                    me.headers_.emplace_back();
                me.in_value_ = false;
                me.headers_.back().first.append(at, n);
                return 0;
            };
            s.on_header_value = [](http_parser* p, const char* at, size_t n) {
                auto& me = self(p);
                me.in_value_ = true;
                me.headers_.back().second.append(at, n);
                return 0;
            };
            s.on_body = [](http_parser* p, const char* at, size_t n) {
                self(p).body_.append(at, n);
                return 0;
            };
            s.on_message_complete = [](http_parser* p) {
                // Stop here: the next request on this connection waits until
                // this one is answered.
                self(p).complete_ = true;
                // Pausing makes http_parser_execute return with the number of bytes it used, so
                // feed() can tell where the next request begins.
                http_parser_pause(p, 1);
                return 0;
            };
            return s;
        }();
        return settings;
    }

    static session& self(http_parser* p) { return *static_cast<session*>(p->data); }

    void read() {
        // The captured pointer keeps the session alive while the read is pending. A client that
        // closes its end shows up here as an error.
        socket_.async_read_some(asio::buffer(buffer_), [me = shared_from_this()](auto ec, std::size_t n) {
            if (ec || me->owner_.stopping())
                return me->close();
            me->feed(me->buffer_.data(), n);
        });
    }

    void feed(const char* data, std::size_t n) {
        const std::size_t used = http_parser_execute(&parser_, &callbacks(), data, n);
        // Tested before the parser's error, because the pause at the end of a message also leaves
        // an error code other than HPE_OK.
        if (complete_) {
            // The client may have sent the start of its next request already. Those bytes wait
            // here until next() feeds them.
            pending_.assign(data + used, n - used);
            return on_message();
        }
        if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
            // After a syntax error the start of the next request cannot be found, so the
            // connection ends with the 400. Such a request is neither recorded nor given a script.
            keep_alive_ = false;
            return write(reply{400, {}}, false);
        }
        read();
    }

    void on_message() {
        keep_alive_ = http_should_keep_alive(&parser_) != 0;
        recorded_request request;
        request.method = http_method_str(static_cast<http_method>(parser_.method));
        request.path = url_;
        request.headers = std::move(headers_);
        request.body = std::move(body_);
        request.connection = number_;
        try {
            doc_ = read_request_document(request.body);
            if (!doc_->empty())
                request.root = doc_->front().first;
        } catch (const boost::property_tree::xml_parser_error&) {
            // Clears the document of the previous request on this connection. The request is still
            // recorded, with an empty root, so only a script meant for any root can match it.
            doc_.reset();
        }
        // Recorded before any wait, so a caller can see with wait_for_requests() that the request
        // has arrived while its answer is held back.
        script_ = owner_.receive(request).value_or(script{});
        request_ = std::move(request);
        // With both set, the delay decides. The register has not acted on the request during the
        // wait; that happens in respond().
        if (script_.stall || script_.delay) {
            stalled_ = true;
            if (script_.delay)
                timer_.expires_after(*script_.delay);
            else
                timer_.expires_at(asio::steady_timer::time_point::max());
            // Either way release_stalls() cuts the wait short, and stop() ends it.
            timer_.async_wait([me = shared_from_this()](auto) {
                me->stalled_ = false;
                if (me->owner_.stopping())
                    return me->close();
                me->respond();
            });
            return;
        }
        respond();
    }

    // Closing early and resetting end the connection before the register is asked, so the request
    // leaves no trace in its state. A reply closed midway has been carried out in full.
    void respond() {
        switch (script_.what) {
        case script::action::early_close:
            return close();
        case script::action::reset: {
            boost::system::error_code ignored;
            // A linger time of zero makes the close send a TCP reset instead of ending the
            // connection in the ordinary way.
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            return close();
        }
        default:
            break;
        }
        reply r;
        // An edit that fails, for instance on a path the answer does not have, becomes a 500 here.
        try {
            r = owner_.answer(request_, doc_, script_);
        } catch (const std::exception&) {
            r = {500, {}};
        }
        write(std::move(r), script_.what == script::action::close_midway);
    }

    void write(reply r, bool midway) {
        const bool keep = keep_alive_ && !midway;
        // Built in a member because the asynchronous write reads from it after this method has
        // returned.
        out_ = "HTTP/1.1 " + std::to_string(r.status) + ' ' + reason_phrase(r.status) + "\r\n";
        if (!r.body.empty() || r.status == 200)
            out_ += "Content-Type: application/xml; charset=utf-8\r\n";
        out_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out_ += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // The length sent above is that of the whole body. For 300 bytes cut midway the client is
        // promised 300, gets 150 and then sees the connection close.
        out_ += midway ? r.body.substr(0, r.body.size() / 2) : r.body;
        asio::async_write(socket_, asio::buffer(out_), [me = shared_from_this(), keep](auto ec, std::size_t) {
            if (ec || !keep || me->owner_.stopping()) {
                boost::system::error_code ignored;
                me->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                return me->close();
            }
            me->next();
        });
    }

    // Prepares the session for the next request on the same connection. The text fields are
    // cleared because the callbacks append to them, and the parser is resumed where it paused.
    void next() {
        url_.clear();
        headers_.clear();
        body_.clear();
        in_value_ = false;
        complete_ = false;
        http_parser_pause(&parser_, 0);
        if (pending_.empty())
            return read();
        // Moved out first, because feed() assigns to pending_ again while it still reads from the
        // bytes passed to it.
        const std::string rest = std::move(pending_);
        pending_.clear();
        feed(rest.data(), rest.size());
    }

    server& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::size_t number_;
    http_parser parser_{};
    std::array<char, 16384> buffer_{};
    std::string pending_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool in_value_ = false;
    bool complete_ = false;
    bool keep_alive_ = true;
    bool stalled_ = false;
    recorded_request request_;
    std::optional<ptree> doc_;
    script script_;
    std::string out_;
};

// Each accepted connection starts the wait for the next one, which also keeps io_ supplied with
// work. An error or a stop breaks this chain.
void server::accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec || stopping_)
            return;
        std::size_t number = 0;
        {
            std::lock_guard lock(mutex_);
            number = accepted_++;
        }
        auto s = std::make_shared<session>(*this, std::move(socket), number);
        // Finished sessions are dropped from the list here, so it does not grow with each
        // connection ever made.
        sessions_.remove_if([](const std::weak_ptr<session>& w) { return w.expired(); });
        sessions_.push_back(s);
        s->start();
        accept();
    });
}

void server::shutdown() {
    // Set before the sessions are closed: the handlers this wakes test it and close, where a
    // cancelled stall would otherwise go on to answer.
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& w : sessions_)
        if (const auto s = w.lock())
            s->close();
    sessions_.clear();
}

void server::release_stalls() {
    // Posted because the sessions belong to the I/O thread, so the caller returns before anything
    // is released. Only waits already begun are cut short; a later stall waits as usual.
    asio::post(io_, [this] {
        for (const auto& w : sessions_)
            if (const auto s = w.lock())
                s->release();
    });
}

// An empty root makes the script fit whichever request comes next.
script make(script::action what, std::string root) {
    script s;
    s.what = what;
    s.root = std::move(root);
    return s;
}

} // namespace

// Returns the first header of that name, ignoring case. A missing header and an empty one both
// give an empty string.
std::string recorded_request::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (iequals(field, name))
            return value;
    return {};
}

// Parses the body on each call and throws xml_parser_error when it is not XML.
boost::property_tree::ptree recorded_request::xml() const {
    return read_request_document(body);
}

script script::error(unsigned code, std::string for_root) {
    script s = make(action::errorcode, std::move(for_root));
    s.errorcode = code;
    return s;
}

// The register still carries out the request, and its answer is sent as the body under this
// status.
script script::http_status(int status, std::string for_root) {
    script s = make(action::answer, std::move(for_root));
    s.status = status;
    return s;
}

script script::raw_body(std::string body, int status, std::string for_root) {
    script s = make(action::raw, std::move(for_root));
    s.body = std::move(body);
    s.status = status;
    return s;
}

script script::non_xml(std::string for_root) {
    return raw_body("this is not XML <", 200, std::move(for_root));
}

script script::wrong_root(std::string name, std::string for_root) {
    return edited(
        [name = std::move(name)](ptree& doc) {
            // Taken out before clear(), which would destroy it; the contents then go back under
            // the new name.
            ptree element = std::move(doc.front().second);
            doc.clear();
            doc.push_back({name, std::move(element)});
        },
        std::move(for_root));
}

namespace {

// The parent of `path` under the answer element, and the last step of it.
std::pair<ptree*, std::string> locate(ptree& doc, const std::string& path) {
    ptree& element = doc.front().second;
    // For Backlog.<xmlattr>.Counter the parent is Backlog.<xmlattr> and the last step is Counter.
    // A path without a dot names a child of the answer element itself. A parent that does not
    // exist makes get_child() throw.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return {&element, path};
    return {&element.get_child(path.substr(0, dot)), path.substr(dot + 1)};
}

} // namespace

// If only the last step is absent, the answer goes out unchanged. A missing parent throws, which
// the client sees as a 500.
script script::missing(std::string path, std::string for_root) {
    return edited(
        [path = std::move(path)](ptree& doc) {
            auto [parent, name] = locate(doc, path);
            if (const auto it = parent->find(name); it != parent->not_found())
                parent->erase(parent->to_iterator(it));
        },
        std::move(for_root));
}

script script::renamed(std::string path, std::string new_name, std::string for_root) {
    return edited(
        [path = std::move(path), new_name = std::move(new_name)](ptree& doc) {
            auto [parent, name] = locate(doc, path);
            const auto found = parent->find(name);
            if (found == parent->not_found())
                return;
            const auto it = parent->to_iterator(found);
            // Inserted in front of the old element, which is then erased, so the renamed one keeps
            // its place among its siblings.
            parent->insert(it, {new_name, it->second});
            parent->erase(it);
        },
        std::move(for_root));
}

script script::edited(std::function<void(boost::property_tree::ptree&)> edit, std::string for_root) {
    script s = make(action::answer, std::move(for_root));
    s.edit = std::move(edit);
    return s;
}

// The answer waits until release_stalls() is called; stop() closes the connection without one.
script script::stalled(std::string for_root) {
    script s = make(action::answer, std::move(for_root));
    s.stall = true;
    return s;
}

script script::delayed(std::chrono::milliseconds delay, std::string for_root) {
    script s = make(action::answer, std::move(for_root));
    s.delay = delay;
    return s;
}

script script::closed_early(std::string for_root) {
    return make(action::early_close, std::move(for_root));
}

script script::reset_connection(std::string for_root) {
    return make(action::reset, std::move(for_root));
}

// Holds the server, whose type is local to this source file, so that the public class needs no
// more than a pointer to it.
struct register_emulator::impl {
    impl(std::string user, std::string password, register_state initial)
        : srv(std::move(user), std::move(password), std::move(initial)) {}
    server srv;
};

register_emulator::register_emulator(std::string user, std::string password, register_state initial)
    : impl_(std::make_unique<impl>(std::move(user), std::move(password), std::move(initial))) {}

// Defined here, where impl is complete, as the unique_ptr needs that to delete it. The server's
// destructor then stops the I/O thread.
register_emulator::~register_emulator() = default;

std::uint16_t register_emulator::port() const {
    return impl_->srv.port();
}

void register_emulator::stop() {
    impl_->srv.stop();
}

// The copy is made before the lock is released, so it shows the register between two requests and
// not in the middle of one.
register_state register_emulator::state() const {
    std::lock_guard lock(impl_->srv.mutex_);
    return impl_->srv.state_;
}

void register_emulator::set_state(register_state state) {
    std::lock_guard lock(impl_->srv.mutex_);
    impl_->srv.state_ = std::move(state);
}

// The function runs under the lock, which is not recursive: calling another method of the emulator
// that takes it from inside would block for good. Requests that arrive meanwhile wait.
void register_emulator::modify(const std::function<void(register_state&)>& change) {
    std::lock_guard lock(impl_->srv.mutex_);
    change(impl_->srv.state_);
}

void register_emulator::push(script s) {
    std::lock_guard lock(impl_->srv.mutex_);
    impl_->srv.scripts_.push_back(std::move(s));
}

void register_emulator::clear_scripts() {
    std::lock_guard lock(impl_->srv.mutex_);
    impl_->srv.scripts_.clear();
}

std::size_t register_emulator::pending_scripts() const {
    std::lock_guard lock(impl_->srv.mutex_);
    return impl_->srv.scripts_.size();
}

void register_emulator::release_stalls() {
    impl_->srv.release_stalls();
}

std::vector<recorded_request> register_emulator::requests() const {
    std::lock_guard lock(impl_->srv.mutex_);
    return impl_->srv.requests_;
}

std::size_t register_emulator::request_count() const {
    std::lock_guard lock(impl_->srv.mutex_);
    return impl_->srv.requests_.size();
}

// Counts requests already recorded as well as new ones, since the last clear_requests(). True
// means that they have arrived, not that they have been answered; false means that the time ran
// out.
bool register_emulator::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->srv.mutex_);
    return impl_->srv.arrived_.wait_for(lock, timeout, [&] { return impl_->srv.requests_.size() >= n; });
}

void register_emulator::clear_requests() {
    std::lock_guard lock(impl_->srv.mutex_);
    impl_->srv.requests_.clear();
}

// Counts from the start of the emulator and is not reset by clear_requests(), which lets a caller
// tell a reused connection from a new one.
std::size_t register_emulator::connections_accepted() const {
    std::lock_guard lock(impl_->srv.mutex_);
    return impl_->srv.accepted_;
}

} // namespace ostrel::emulator
