// The main job: loads the add-in as 1C does, shows in short what 1C sees of
// it, then runs a trading day through it against the register emulator on
// loopback, printing what 1C receives at every step. Exits with 1 when a step
// that should succeed fails or a check at the end does not hold.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"

namespace {

using boost::property_tree::ptree;
using ostrel::emulator::register_emulator;
using ostrel::host::host_harness;
using ostrel::host::variant;

// print_element and show_component both keep to this width. Sizes are counted in bytes, so a
// Cyrillic letter in UTF-8 takes two of the hundred.
constexpr std::size_t line_width = 100;

// ---- XML as a reader wants it: indented, long attribute lists one per line.

std::string escape(std::string_view text) {
    // Looks at each input byte once, so the ampersand of an entity written here is not escaped
    // again: a<b becomes a&lt;b. An apostrophe stays as it is, since print_element puts attribute
    // values in double quotes. The bytes of a multi-byte UTF-8 letter match none of the cases and
    // pass through.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Prints one element and calls itself for its children, two columns deeper each time. In a
// property tree the attributes sit in a child named <xmlattr> and the element's text in data(), so
// both have to be told apart from real child elements.
void print_element(std::ostream& out, const std::string& name, const ptree& node, std::size_t indent) {
    std::vector<std::string> attributes;
    if (const auto found = node.find("<xmlattr>"); found != node.not_found()) {
        for (const auto& [key, value] : found->second)
            attributes.push_back(key + "=\"" + escape(value.data()) + "\"");
    }
    // The attribute node is itself a child in the tree. Counting it would give an element that has
    // only attributes a separate closing tag instead of the short form.
    bool has_children = false;
    for (const auto& child : node)
        has_children = has_children || child.first != "<xmlattr>";
    const std::string text = node.data();
    const bool empty = !has_children && text.empty();

    const std::string pad(indent, ' ');
    std::string one_line = pad + "<" + name;
    for (const auto& a : attributes)
        one_line += " " + a;
    one_line += empty ? "/>" : ">";
    // The length covers the opening tag without the text that may follow it. With fewer than two
    // attributes there is nothing to spread over lines, so a long tag stays whole.
    if (one_line.size() <= line_width || attributes.size() < 2) {
        out << one_line;
    } else {
        // The width of the indent, the opening bracket, the name and one space, so later
        // attributes stand under the first. For FiscalString at indent 8 that is 8 + 12 + 2 = 22
        // columns.
        const std::string align(indent + name.size() + 2, ' ');
        out << pad << "<" << name << " " << attributes.front();
        for (std::size_t i = 1; i < attributes.size(); ++i)
            out << "\n" << align << attributes[i];
        out << (empty ? "/>" : ">");
    }
    if (empty) {
        out << "\n";
        return;
    }
    if (!has_children) {
        out << escape(text) << "</" << name << ">\n";
        return;
    }
    out << "\n";
    for (const auto& [key, child] : node) {
        if (key != "<xmlattr>")
            print_element(out, key, child, indent + 2);
    }
    out << pad << "</" << name << ">\n";
}

// Malformed text gives nullopt instead of an exception, so callers can fall back to the raw text
// or to an empty value. Trimming drops the white space between elements, which would otherwise
// count as their text.
std::optional<ptree> parse_xml(const std::string& text) {
    try {
        std::istringstream in(text);
        ptree doc;
        boost::property_tree::read_xml(in, doc, boost::property_tree::xml_parser::trim_whitespace);
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void print_xml(std::ostream& out, const std::string& text, std::size_t indent) {
    // Text that begins like XML but does not parse is printed as it came, so the demo still shows
    // what 1C would have received.
    const auto doc = parse_xml(text);
    if (!doc || doc->empty()) {
        out << std::string(indent, ' ') << text << "\n";
        return;
    }
    for (const auto& [name, node] : *doc)
        print_element(out, name, node, indent);
}

// Marking bytes may hold control characters (the group separator 0x1D).
std::string printable(std::string_view bytes) {
    // The bytes are read as unsigned, because with a signed char the UTF-8 bytes from 0x80 up
    // would be negative and pass the test for control characters. The byte 0x1D comes out as \x1d,
    // while Cyrillic text is left readable.
    std::ostringstream out;
    for (const unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7F)
            out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec;
        else
            out << c;
    }
    return out.str();
}

// ---- The documents 1C hands over.

const std::string input_parameters =
    "<InputParameters><Parameters CashierName=\"Иванова А.С.\" CashierINN=\"870412300123\" "
    "SaleAddress=\"г. Алматы, ул. Абая, 1\" SaleLocation=\"Касса 1\"/></InputParameters>";

// Four goods lines (one marked, one with a discount of 20), a text line and a
// QR code; 3280.00 paid as 2000 in cash and 1280 by card.
const std::string sale_check =
    "<CheckPackage>"
    "<Parameters CashierName=\"Иванова А.С.\" CashierINN=\"870412300123\" OperationType=\"1\" "
    "TaxationSystem=\"0\" CustomerEmail=\"buyer@example.kz\"/>"
    "<Positions>"
    "<FiscalString Name=\"Молоко 3,2% 1 л\" Quantity=\"2\" PriceWithDiscount=\"450.00\" "
    "AmountWithDiscount=\"900.00\" VATRate=\"12\" VATAmount=\"96.43\" PaymentMethod=\"4\" "
    "CalculationSubject=\"1\" MeasurementUnit=\"шт\"/>"
    "<FiscalString Name=\"Сигареты «Острел»\" Quantity=\"1\" PriceWithDiscount=\"1200.00\" "
    "AmountWithDiscount=\"1200.00\" VATRate=\"12\" VATAmount=\"128.57\" PaymentMethod=\"4\" "
    "CalculationSubject=\"1\" MeasurementUnit=\"шт\">"
    "<GoodCodeData MarkingCode=\"RE0EMKdVl05BQkNkZWYx\"/></FiscalString>"
    "<FiscalString Name=\"Хлеб ржаной\" Quantity=\"1\" PriceWithDiscount=\"180.00\" "
    "AmountWithDiscount=\"180.00\" DiscountAmount=\"20.00\" Department=\"2\" VATRate=\"none\" "
    "PaymentMethod=\"4\" CalculationSubject=\"1\"/>"
    "<FiscalString Name=\"Яблоки\" Quantity=\"1.25\" PriceWithDiscount=\"800.00\" "
    "AmountWithDiscount=\"1000.00\" VATRate=\"12\" VATAmount=\"107.14\" PaymentMethod=\"4\" "
    "CalculationSubject=\"1\" MeasurementUnit=\"кг\"/>"
    "<TextString Text=\"Спасибо за покупку!\"/>"
    "<Barcode Type=\"QR\" ValueBase64=\"aHR0cHM6Ly9leGFtcGxlLmt6L2NoZWNr\"/>"
    "</Positions>"
    "<Payments Cash=\"2000.00\" ElectronicPayment=\"1280.00\" PrePayment=\"0\" PostPayment=\"0\" "
    "Barter=\"0\"/>"
    "</CheckPackage>";

// The bread comes back: 180.00 paid back in cash.
const std::string return_check =
    "<CheckPackage>"
    "<Parameters CashierName=\"Иванова А.С.\" OperationType=\"2\" TaxationSystem=\"0\"/>"
    "<Positions>"
    "<FiscalString Name=\"Хлеб ржаной\" Quantity=\"1\" PriceWithDiscount=\"180.00\" "
    "AmountWithDiscount=\"180.00\" Department=\"2\" VATRate=\"none\"/>"
    "</Positions>"
    "<Payments Cash=\"180.00\"/>"
    "</CheckPackage>";

const std::string text_document = "<Document><Positions>"
                                  "<TextString Text=\"Акция недели\"/>"
                                  "<TextString Text=\"Второй хлеб за полцены\"/>"
                                  "<Barcode Type=\"EAN13\" ValueBase64=\"NDYwNzAxMjM0NTY3OA==\"/>"
                                  "</Positions></Document>";

// Compared in run() with the raw ExciseStamp texts that day::show_register collects, not with
// their printable form, so the match has to be exact to the byte.
const std::string expected_marking = "04607012345678ABCdef1";

// ---- The day.

class day {
public:
    // An out-parameter to show: its index and its name.
    using out_parameter = std::pair<std::size_t, std::string>;

    // Both objects are held by reference and must outlive the day; run() creates them before it.
    day(host_harness& h, register_emulator& emulator) : h_(h), emulator_(emulator) {}

    // One method call as 1C makes it. `shown` names the arguments being
    // passed (never the password); `outs` the out-parameters to print.
    std::optional<ostrel::host::call_result> call(std::string_view method_ru, const std::string& shown,
                                                  const std::vector<variant>& args,
                                                  const std::vector<out_parameter>& outs,
                                                  bool should_succeed = true) {
        // The same index that finds the method by its Russian name is used to ask for its name in
        // language 0, so the heading shows both names of one method.
        const long position = h_.find_method(method_ru);
        const std::string english = h_.method_name(position, 0).value_or("?");
        std::cout << "\n"
                  << std::setw(2) << ++steps_ << ". " << english << " / " << method_ru << "(" << shown
                  << ")\n";
        // The emulator appends requests in order of arrival, so those from this index on belong to
        // the step. This holds as long as nobody clears its request list during the day.
        const std::size_t seen = emulator_.request_count();
        auto r = h_.call(method_ru, args);
        // The call itself was refused, so there is no result to look at. The caller gets nullopt,
        // and a later check that starts by testing the result then fails without touching it.
        if (!r.returned) {
            std::cout << "    CallAsFunc returned false\n";
            fail(should_succeed);
            return std::nullopt;
        }

        // A result that is not a boolean counts as success and is printed as a value. A boolean
        // false is a refusal by the add-in, which is followed by asking for its error.
        bool succeeded = true;
        if (r.value.vt() == VTYPE_BOOL) {
            succeeded = r.boolean();
            std::cout << "    result: " << (succeeded ? "true" : "false") << "\n";
        } else {
            std::cout << "    result: " << r.value << "\n";
        }
        if (succeeded) {
            // An index beyond the argument list makes at() throw, which ends the run through the
            // handler in main().
            for (const auto& [index, name] : outs)
                show_out(name, r.args.at(index));
        } else {
            // Asked straight from the host rather than through this method, so it gets no step
            // number and cannot count as a failed step.
            const auto e = h_.call("ПолучитьОшибку", {variant::empty()});
            std::cout << "    GetLastError: " << (e.returned ? e.integer() : 0) << " \""
                      << (e.returned ? e.out(0) : std::string("(refused)")) << "\"\n";
        }
        show_register(seen);

        if (succeeded != should_succeed)
            fail(true);
        else if (!should_succeed)
            std::cout << "    (refused, as expected)\n";
        return r;
    }

    // A check that does not hold is counted and the run goes on, so one run reports the outcome of
    // each check. run() turns the count into the exit code.
    void check(bool holds, const std::string& what) {
        std::cout << "  " << (holds ? "ok    " : "FAILED") << "  " << what << "\n";
        if (!holds)
            ++failures_;
    }

    int failures() const { return failures_; }
    // The ExciseStamp texts of every FiscalCheck request so far.
    const std::vector<std::string>& markings() const { return markings_; }

private:
    void fail(bool counts) {
        if (counts) {
            std::cout << "    ** this step should have succeeded\n";
            ++failures_;
        }
    }

    // A string that starts with an opening bracket goes to print_xml; another string is quoted, so
    // that an empty one can be seen. Values of other types are printed by the variant itself.
    void show_out(const std::string& name, const variant& value) {
        if (value.vt() != VTYPE_PWSTR) {
            std::cout << "    " << name << ": " << value << "\n";
            return;
        }
        const std::string& text = value.as_string();
        if (!text.empty() && text.front() == '<') {
            std::cout << "    " << name << ":\n";
            print_xml(std::cout, text, 6);
        } else {
            std::cout << "    " << name << ": \"" << text << "\"\n";
        }
    }

    // What reached the register during the step, by request root; a check's
    // markings as the register got them. Bodies are not shown: they carry
    // the password.
    void show_register(std::size_t seen) {
        // A copy taken under the emulator's lock, so its I/O thread can go on recording while this
        // one is read.
        const auto requests = emulator_.requests();
        if (requests.size() <= seen) {
            std::cout << "    register: no request\n";
            return;
        }
        std::cout << "    register:";
        for (std::size_t i = seen; i < requests.size(); ++i)
            std::cout << (i == seen ? " " : ", ") << requests[i].root;
        std::cout << "\n";
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].root != "FiscalCheck")
                continue;
            // Parsed again from the recorded body. A check without Commodity, or a marked item
            // without Name, makes the lookup throw and ends the run.
            const ptree body = requests[i].xml();
            int items = 0;
            for (const auto& [name, item] : body.get_child("FiscalCheck.Commodity")) {
                if (name != "Item")
                    continue;
                ++items;
                // An unmarked line has no ExciseStamp and is only counted. The console gets the
                // printable form, while markings_ keeps the bytes as they were sent for the
                // comparison at the end.
                if (const auto stamp = item.get_optional<std::string>("ExciseStamp")) {
                    std::cout << "      ExciseStamp of \"" << item.get<std::string>("Name")
                              << "\": " << printable(*stamp) << "\n";
                    markings_.push_back(*stamp);
                }
            }
            std::cout << "      goods lines sent: " << items << "\n";
        }
    }

    host_harness& h_;
    register_emulator& emulator_;
    // Grows over the whole day, so the checks in run() can look for a marking without knowing
    // which step sent it.
    std::vector<std::string> markings_;
    int steps_ = 0;
    int failures_ = 0;
};

// ---- What 1C sees of the add-in, in short.

void show_component(host_harness& h) {
    std::cout << "add-in: " << h.library().path() << "\n";
    std::cout << "class names: " << h.library().class_names() << ", version " << h.info() << ", extension "
              << h.register_extension().value_or("(refused)") << "\n";
    for (long i = 0; i < h.n_props(); ++i) {
        const auto value = h.prop_val(i);
        std::cout << "property: " << h.prop_name(i, 0).value_or("?") << " / "
                  << h.prop_name(i, 1).value_or("?") << " = "
                  << (value.first ? value.second.describe() : "(refused)") << "\n";
    }
    const long methods = h.n_methods();
    long found = 0;
    std::string names;
    std::string line;
    for (long i = 0; i < methods; ++i) {
        const std::string russian = h.method_name(i, 1).value_or("?");
        // The name is looked up again and must lead back to the same index. If two methods shared
        // a Russian name, at most one of them would count and the total would fall short of the
        // number of methods.
        found += h.find_method(russian) == i ? 1 : 0;
        const std::string name = h.method_name(i, 0).value_or("?") + (i + 1 < methods ? "," : "");
        // The extra 1 is the space before the name and the 2 is the indent, so with a width of 100
        // a line holds up to 98 bytes of names. Testing for an empty line first lets a very long
        // name take a line of its own without a blank one before it.
        if (!line.empty() && line.size() + name.size() + 1 > line_width - 2) {
            names += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + name;
    }
    names += "  " + line + "\n";
    std::cout << "methods: " << methods << ", " << found << " found by their Russian names:\n" << names;
}

// The alphabet leaves out I, O, l, 0 and 1, which are easily confused. It also has no character
// that XML escapes, so a plain text search of the log would find the password inside a request
// body too.
std::string make_password() {
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device random;
    // Both bounds are inclusive. sizeof counts the closing zero, so 57 characters give a size of
    // 58 and a last index of 56.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string password;
    for (int i = 0; i < 20; ++i)
        password += alphabet[pick(random)];
    return password;
}

// Unreadable XML and a missing attribute both give an empty string, so a check that compares with
// an expected value simply fails. The path is dotted, with <xmlattr> as the step before the
// attribute's name.
std::string attribute(const std::string& xml, const std::string& path) {
    const auto doc = parse_xml(xml);
    if (!doc)
        return {};
    return doc->get<std::string>(path, "");
}

// Runs the day in a fixed order: the add-in is loaded and described, the emulator is started, the
// device is opened, the steps are played and the checks made. Returns 0 only when no step or check
// failed.
int run(const std::string& addin) {
    host_harness h(addin);
    show_component(h);

    // A fresh password for each run: the register knows it, the demo never
    // prints it, and the end checks that the log does not hold it either.
    const std::string login = "kassir";
    const std::string password = make_password();
    // Started before the parameters are set, because the system picks its port and the add-in has
    // to be told which one.
    register_emulator emulator(login, password);
    std::cout << "\nregister emulator on 127.0.0.1:" << emulator.port() << ", a trading day as 1C runs it:\n";

    day d(h, emulator);
    const variant input = variant::string(input_parameters);

    d.call("УстановитьПараметр", "\"host\", \"127.0.0.1\"",
           {variant::string("host"), variant::string("127.0.0.1")}, {});
    d.call("УстановитьПараметр", "\"port\", " + std::to_string(emulator.port()),
           {variant::string("port"), variant::integer(emulator.port())}, {});
    d.call("УстановитьПараметр", "\"login\", \"" + login + "\"",
           {variant::string("login"), variant::string(login)}, {});
    // day::call prints the text in `shown` and not the arguments, so the password stays off the
    // console as long as this text does not contain it.
    d.call("УстановитьПараметр", "\"password\", (hidden)",
           {variant::string("password"), variant::string(password)}, {});

    const auto opened = d.call("Подключить", "DeviceID out", {variant::empty()}, {{0, "DeviceID"}});
    // Three ways of not being open: the call was refused, the result is not a boolean, or it is
    // false. The later steps need the DeviceID, so the run stops here and the checks are skipped.
    if (!opened || opened->value.vt() != VTYPE_BOOL || !opened->boolean()) {
        std::cout << "\nno register opened; the day ends here\n";
        return 1;
    }
    // The identifier comes back through the first argument. `device` is what the later calls pass,
    // and `on` is the same value as it is printed.
    const std::string id = opened->out(0);
    const variant device = variant::string(id);
    const std::string on = "\"" + id + "\"";

    // An empty variant holds the place of an out-parameter. The index in the last list counts from
    // 0 over the arguments, so 1 is the one after the device.
    d.call("ПолучитьПараметрыККТ", on + ", TableParametersKKT out", {device, variant::empty()},
           {{1, "TableParametersKKT"}});
    d.call("ОткрытьСмену", on + ", InputParameters, OutputParameters out", {device, input, variant::empty()},
           {{2, "OutputParameters"}});
    const auto sale =
        d.call("СформироватьЧек", on + ", false, sale: 4 goods lines (one marked, one discounted), text, QR",
               {device, variant::boolean(false), variant::string(sale_check), variant::empty()},
               {{3, "DocumentOutputParameters"}});
    const auto refund =
        d.call("СформироватьЧек", on + ", false, return of the bread, 180.00 in cash",
               {device, variant::boolean(false), variant::string(return_check), variant::empty()},
               {{3, "DocumentOutputParameters"}});
    d.call("НапечататьТекстовыйДокумент", on + ", two text lines and an EAN13 barcode",
           {device, variant::string(text_document)}, {});
    d.call("НапечататьКопиюЧека", on + ", \"1\"", {device, variant::string("1")}, {});
    d.call("НапечататьЧекВнесенияВыемки", on + ", InputParameters, 5000",
           {device, input, variant::real(5000.0)}, {});
    // The sign of the amount tells paying in from paying out. The emulator refuses a negative Sum
    // in CashInOut, so there the direction has to arrive as Operation.
    d.call("НапечататьЧекВнесенияВыемки", on + ", InputParameters, -1500.50",
           {device, input, variant::real(-1500.50)}, {});
    d.call("НапечататьОтчетБезГашения", on + ", InputParameters", {device, input}, {});
    // Asked before the shift closes; the cash balance checked at the end is the one in this
    // answer.
    const auto status = d.call("ПолучитьТекущееСостояние", on + ", InputParameters, OutputParameters out",
                               {device, input, variant::empty()}, {{2, "OutputParameters"}});
    const auto closed = d.call("ЗакрытьСмену", on + ", InputParameters, OutputParameters out",
                               {device, input, variant::empty()}, {{2, "OutputParameters"}});
    // The last argument expects a refusal: the register answers a Report with an error while no
    // shift is open. Here a success would count as a failure.
    d.call("НапечататьОтчетБезГашения", on + ", InputParameters: an X report on the closed shift",
           {device, input}, {}, false);
    d.call("Отключить", on, {device}, {});

    std::cout << "\nchecks:\n";
    const ostrel::emulator::register_state end = emulator.state();
    const std::string sign_path = "DocumentOutputParameters.Parameters.<xmlattr>.FiscalSign";
    d.check(sale && !attribute(sale->out(3), sign_path).empty(), "the sale got a fiscal sign");
    // The return is the last fiscal check of the day and nothing after it sets the sign, so the
    // register's last sign has to be the one that 1C got for it.
    d.check(refund && attribute(refund->out(3), sign_path) == end.last_fiscal_sign,
            "1C got the register's fiscal sign of the return");
    d.check(std::find(d.markings().begin(), d.markings().end(), expected_marking) != d.markings().end(),
            "the register got the marking " + expected_marking);
    // Cash: 2000 in for the sale, 180 back, 5000 in, 1500.50 out.
    d.check(status &&
                attribute(status->out(2), "OutputParameters.Parameters.<xmlattr>.CashBalance") == "5319.50",
            "the cash balance is 5319.50 before the shift closes");
    // Read from what the closing step returned, because the register clears its counters as it
    // closes the shift and `end` no longer holds them.
    d.check(closed &&
                attribute(closed->out(2),
                          "OutputParameters.Parameters.CountersOperationType1.<xmlattr>.CheckCount") == "1" &&
                attribute(closed->out(2),
                          "OutputParameters.Parameters.CountersOperationType2.<xmlattr>.CheckCount") == "1",
            "the closed shift counts one sale and one return");
    // Only a FiscalCheck raises the ticket number, so the text document, the copy of a check, the
    // cash movements and the reports leave it at 2.
    d.check(!end.shift_open && end.ticket_number == 2, "the register's shift is closed after two checks");
    d.check(h.memory().live() == 0 && h.faults().empty(), "every string handed to 1C was sound and freed");
    const auto records = h.log();
    // The log must not be empty: a log with no records would pass the search for the password
    // without proving anything.
    d.check(!records.empty() && !ostrel::host::log_contains(records, password),
            "the log (" + std::to_string(records.size()) + " records) never holds the password");

    if (d.failures() != 0) {
        std::cout << "\n" << d.failures() << " failure(s)\n";
        return 1;
    }
    std::cout << "\nthe day ran as 1C expects it\n";
    return 0;
}

} // namespace

// The first argument is passed on as the path of the add-in, and without one an empty path is. An
// exception from the harness or the emulator becomes a message and exit code 1.
int main(int argc, char** argv) {
    try {
        return run(argc > 1 ? argv[1] : "");
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        return 1;
    }
}
