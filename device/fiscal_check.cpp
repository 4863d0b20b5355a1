/*
 * Turns a check into the body of a FiscalCheck request and reads the register's reply into the
 * cached results. The printer fills the tree, hands it over for sending, and its parse step runs
 * when an answer arrives. The writers append in the order of their calls, and a value the request
 * cannot carry raises while the tree is still local, so nothing is sent. Amounts pass through one
 * range-checked writer, and the names used for goods and payments come from one constant set.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <variant>

#include "addin/text.h"
#include "device/answer.h"
#include "device/exchanges.h"
#include "device/printer.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

namespace {

using kkm::details::position_kind;

// The names of the check request's elements, made once for all requests.
struct request_names {
    child_name operation{"Operation"};
    child_name commodity{"Commodity"};
    child_name attributes{"<xmlattr>"};
    child_name round{"round"};
    child_name item{"Item"};
    child_name name{"Name"};
    child_name quantity{"Quantity"};
    child_name measurement_unit{"MeasurementUnit"};
    child_name price{"Price"};
    child_name discount_sum{"DiscountSum"};
    child_name markup_sum{"MarkupSum"};
    child_name section{"Section"};
    child_name excise_stamp{"ExciseStamp"};
    child_name taxes{"Taxes"};
    child_name tax{"Tax"};
    child_name vat{"Vat"};
    child_name vat_name{"Vatname"};
    child_name vat_in_price{"Vatinprice"};
    child_name payments{"Payments"};
    child_name payment{"Payment"};
    child_name payment_type{"Paymenttype"};
    child_name sum{"Sum"};
};

// The first call builds the set, and the language makes that initialisation thread-safe. Later
// calls share the same constant object.
const request_names& names() {
    static const request_names instance;
    return instance;
}

// The two numberings differ, so the type cannot be passed through: 1 becomes 2, 3 becomes 0.
// Anything else raises, and as put_fiscal_check calls this first, its element is still untouched
// then.
int register_operation(std::int32_t operation_type) {
    switch (operation_type) {
    case 1:
        return 2; // sale
    case 2:
        return 3; // sale return
    case 3:
        return 0; // purchase
    case 4:
        return 1; // purchase return
    default:
        throw std::logic_error("cast_operation_type");
    }
}

// The match is exact and case-sensitive: "QR" gives 9, "qr" gives no code.
std::optional<int> barcode_type(const std::wstring& type) {
    if (type == L"EAN8")
        return 3;
    if (type == L"EAN13")
        return 2;
    if (type == L"CODE39")
        return 4;
    if (type == L"QR")
        return 9;
    return std::nullopt;
}

// NaN fails both comparisons and so does not fit.
bool fits_int32(double value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// Thousandths, halves away from zero; NaN fails the range test too.
std::int32_t quantity_thousandths(double quantity) {
    // A quantity of 1.5 becomes 1500. The range is tested before the cast, because converting a
    // double that does not fit the integer type is undefined.
    const double thousandths = std::round(quantity * 1000.0);
    if (!fits_int32(thousandths))
        throw std::range_error("quantity out of range");
    return static_cast<std::int32_t>(thousandths);
}

// Rebuilds the price before the discount. With a discount of 10 on 2 units at 95, the price is 10
// / 2 + 95 = 100, and 100 x 2 - 10 gives the 190 of 95 x 2. A negative discount is a markup: -10
// gives a price of 90 and a MarkupSum of 10, and 90 x 2 + 10 is 190 again.
void put_price(pt::ptree& item, const kkm::details::fiscal_string& line) {
    // Nothing is divided on this path, so a quantity of 0 is accepted here.
    if (!line.discount_amount) {
        put_exact_money(add_empty(item, names().price), line.price_with_discount);
        return;
    }
    const double discount = *line.discount_amount;
    // The register takes the price before the discount; it cannot be had
    // from a discount spread over no goods.
    if (line.quantity == 0.0)
        throw std::domain_error("discount on a quantity of 0");
    // The price before the discount and the discount itself, both to the
    // hundredth: Price x Quantity - DiscountSum + MarkupSum is then 1C's amount.
    put_exact_money(add_empty(item, names().price), discount / line.quantity + line.price_with_discount);

    // Compared in double: the hundredths of an absurd amount do not fit a long.
    const double hundredths = std::round(discount * 100.0);
    // A discount that rounds to 0 hundredths, such as 0.004, writes neither element.
    if (hundredths >= 1.0)
        put_exact_money(add_empty(item, names().discount_sum), discount);
    else if (hundredths <= -1.0)
        put_exact_money(add_empty(item, names().markup_sum), -discount);
}

// Only the leading number of the rate counts, and it is sent times 1000: "12" gives 12000. The
// exact text "none" leaves the item without a Taxes element and must be tested before the number
// is read, which would raise on it.
void put_tax(pt::ptree& item, const std::wstring& vat_rate) {
    if (vat_rate == L"none")
        return;
    // "12/112" is 12; "None" or "" raise std::invalid_argument.
    const long long vat = static_cast<long long>(std::stoi(vat_rate)) * 1000;
    // The product is held in a long long so that it cannot overflow before this test: a rate of
    // 2147484 gives 2147484000, just above the 32-bit limit of 2147483647.
    if (vat < std::numeric_limits<std::int32_t>::min() || vat > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("VAT rate out of range");
    const request_names& n = names();
    // put_child("Taxes.Tax", ptree()), a step at a time.
    pt::ptree& tax = put_empty(put_node(item, n.taxes), n.tax);
    put_number(tax, n.vat, static_cast<std::int32_t>(vat));
    put_text(tax, n.vat_name, vat_name_utf8());
    put_boolean(tax, n.vat_in_price, true);
}

// Appends one Item, its children in the order of the calls here. An exception from a later field
// leaves a half-built item behind, so the caller must then drop the tree and not send it.
void put_item(pt::ptree& commodity, const kkm::details::fiscal_string& line) {
    const request_names& n = names();
    pt::ptree& item = add_empty(commodity, n.item);
    put_text(item, n.name, text::to_utf8(line.name));
    put_number(item, n.quantity, quantity_thousandths(line.quantity));
    if (line.measurement_unit)
        put_text(item, n.measurement_unit, text::to_utf8(*line.measurement_unit));
    put_price(item, line);
    put_number(item, n.section, line.department.value_or(1));
    // The marking goes byte for byte, control bytes such as the group
    // separator included; the tree writes the text as it stands. A zero byte
    // would end the document for the register's reader.
    if (line.good_code_data && line.good_code_data->decoded_marking) {
        const std::string& marking = *line.good_code_data->decoded_marking;
        if (marking.find('\0') != std::string::npos)
            throw std::invalid_argument("zero byte in a marking");
        put_text(item, n.excise_stamp, marking);
    }
    put_tax(item, line.vat_rate);
}

// An empty INN counts as absent, whereas an e-mail or phone that is present but empty still
// produces its attribute. The early return keeps an empty Customer element out of the request.
void put_customer(pt::ptree& element, const kkm::details::check_parameters& header) {
    const bool inn = header.customer_detail && !header.customer_detail->inn.empty();
    if (!inn && !header.customer_email && !header.customer_phone)
        return;
    pt::ptree& customer = element.add_child("Customer", pt::ptree{});
    if (inn)
        customer.put("<xmlattr>.INN", text::to_utf8(header.customer_detail->inn));
    if (header.customer_email)
        customer.put("<xmlattr>.Email", text::to_utf8(*header.customer_email));
    if (header.customer_phone)
        customer.put("<xmlattr>.Phone", text::to_utf8(*header.customer_phone));
}

} // namespace

std::string vat_name_utf8() {
    static const std::string name = text::to_utf8(L"НДС");
    return name;
}

// Both checks run on the rounded hundredths before put_money touches the node: -5.00 passes as
// -500, while -525 leaves a remainder of -25 and raises. The caller's empty element is already in
// the tree by then.
void put_exact_money(pt::ptree& node, double amount) {
    // 2^63 hundredths, the first value that no longer fits.
    constexpr double limit = 9223372036854775808.0;
    const double hundredths = std::round(amount * 100.0);
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(hundredths > -limit && hundredths < limit))
        throw std::range_error("amount out of range");
    // "Coins" carries no sign: -5.25 would reach the register as -5.
    if (hundredths < 0.0 && std::fmod(hundredths, 100.0) != 0.0)
        throw std::range_error("negative amount with hundredths");
    put_money(node, amount);
}

// The type is resolved before the node is added, so an unknown one leaves no empty Barcode. A
// missing value would be written as an empty ValueBarcode; the check and print writers test for it
// before calling.
void put_barcode(pt::ptree& parent, const kkm::details::barcode& barcode) {
    if (!barcode.type)
        return;
    const auto type = barcode_type(*barcode.type);
    if (!type)
        return;
    pt::ptree& node = parent.add_child("Barcode", pt::ptree{});
    node.put("ValueBarcode", text::to_utf8(barcode.value_base64.value_or(std::wstring())));
    // put returns the child it wrote, so the type attribute lands on TypeBarcode and not on
    // Barcode.
    node.put("TypeBarcode", *type, classic_translator<int, char>())
        .put("<xmlattr>.type", std::string("base64"));
}

void put_payment(pt::ptree& payments, const std::optional<double>& amount, int type) {
    // Negated so that NaN is dropped together with the small amounts. An infinite amount passes
    // here and is refused by put_exact_money.
    if (!amount || !(*amount >= 0.01))
        return;
    const request_names& n = names();
    pt::ptree& payment = add_empty(payments, n.payment);
    put_number(payment, n.payment_type, type);
    put_exact_money(add_empty(payment, n.sum), *amount);
}

// The Payments element is written even when no amount qualifies. The type numbers do not follow
// the order of the calls: barter is 3 and goes before post-payment, which is 2.
void put_payments(const kkm::details::payments& payments, pt::ptree& element) {
    pt::ptree& node = add_empty(element, names().payments);
    put_payment(node, payments.cash, 0);
    put_payment(node, payments.electronic_payment, 1);
    put_payment(node, payments.barter, 3);
    put_payment(node, payments.post_payment, 2);
    // PrePayment never goes to the register.
}

// The positions are walked twice because goods and printed lines have different parents. A check
// of text, goods, text gives one Item under Commodity and two String elements under Document: the
// order within each group is kept, the order between goods and text is not.
void put_fiscal_check(pt::ptree& element, const kkm::check& check) {
    const request_names& n = names();
    put_number(element, n.operation, register_operation(check.header.operation_type));

    pt::ptree& commodity = add_empty(element, n.commodity);
    put_number(put_node(commodity, n.attributes), n.round, 2);
    for (const auto& position : check.positions)
        if (position.kind == position_kind::goods_line)
            put_item(commodity, std::get<kkm::details::fiscal_string>(position.value));

    // Built apart and attached only when it has content, so a check without printed lines has no
    // Document element.
    pt::ptree document;
    for (const auto& position : check.positions) {
        if (position.kind == position_kind::text_line) {
            const auto& line = std::get<kkm::details::text_string>(position.value);
            // A line without text still becomes an empty String and keeps its place among the
            // lines.
            document.add("String", text::to_utf8(line.text.value_or(std::wstring())));
        } else if (position.kind == position_kind::barcode) {
            const auto& barcode = std::get<kkm::details::barcode>(position.value);
            if (barcode.type && barcode.value_base64)
                put_barcode(document, barcode);
        }
    }
    if (!document.empty())
        element.add_child("Document", document);

    put_payments(check.payments, element);
    put_customer(element, check.header);
}

// The check is fully written before make_request, so a refused check raises to the caller before a
// request exists. The parse step holds a shared pointer, which keeps the printer alive until the
// answer has been handled.
void printer::async_process_check(const kkm::check& check, const completion& done) {
    auto tree = request_tree("FiscalCheck");
    put_fiscal_check(tree.get_child("FiscalCheck"), check);
    auto context = make_request(tree, done);
    send(std::move(context),
         [self = shared_from_this()](const pt::wptree& answer) { self->parse_process_check(answer); });
}

// Runs inside handle_result, which turns a missing or unreadable field into an error record. The
// result is filled locally and moved in last, so a failure half-way leaves the cached one as it
// was.
void printer::parse_process_check(const pt::wptree& answer) {
    const pt::wptree& element = child_or_throw(answer, L"FiscalCheck");
    if (check_errorcode(element))
        return;

    process_check_result check;
    check.shift_number = get_required<std::int32_t>(element, L"ShiftNumber");
    check.ticket_number = get_required<std::int32_t>(element, L"TicketNumber");
    check.check_number = get_required<std::int32_t>(element, L"CheckNumber");
    check.fiscal_sign = element.get<std::wstring>(L"FiscalSign");
    check.date_time = element.get<boost::posix_time::ptime>(L"<xmlattr>.DateTime", ptime_translator{});
    results_.process_check = std::move(check);
}

} // namespace ostrel::process
