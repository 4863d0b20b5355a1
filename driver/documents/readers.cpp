/*
 * Turns the property trees of a check and of a text document into typed records. parse_check takes
 * the Parameters, Positions and Payments children in that order and hands the first two to their
 * own parsers, which descend into nested elements such as AgentData. Nested elements that may be
 * missing all pass through read_optional_element, which decides on presence before any required
 * value is demanded. The readers share no state: each works on the node it is given, and an
 * exception from any depth abandons the whole result.
 */
#include "driver/documents/readers.h"

#include <cstdint>
#include <utility>

#include "driver/documents/required.h"
#include "driver/xml.h"

namespace ostrel::kkm {

namespace details {

namespace {

using boost::property_tree::wptree;

// Absent, empty and text-only elements all count as absent; attributes sit
// under "<xmlattr>", so any attribute makes the element present. Once read,
// the record's own required values are required.
template <class Reader>
auto read_optional_element(const wptree& parent, const wchar_t* name, Reader reader)
    -> std::optional<decltype(reader(parent))> {
    // For example, <AgentData/> has no children and gives nullopt, while <AgentData
    // AgentPhone="1"/> counts as present, so parse_agent_data runs and raises for the missing
    // AgentOperation.
    const wptree* child = find_node(parent, name);
    // The null test must come first, as it guards the dereference. empty() on a tree node asks
    // whether it has children and ignores its text.
    if (child == nullptr || child->empty())
        return std::nullopt;
    // The reader's exceptions pass through unchanged: a present but incomplete element is refused,
    // not treated as absent.
    return reader(*child);
}

// The child the tree's get_child returns; it raises when there is none.
const wptree& child_of(const wptree& parent, const wchar_t* name) {
    // The reference points into the parent's tree, so it may be used only while that tree lives.
    if (const wptree* child = find_node(parent, name))
        return *child;
    // Reached only when the lookup found nothing; it is here for the exception get_child raises,
    // which carries the path.
    return parent.get_child(name);
}

// A missing Text attribute does not refuse the line, since it is not read through a required
// reader.
text_string parse_text_string(const wptree& node) {
    return text_string{get_wstring(node, L"<xmlattr>.Text")};
}

} // namespace

// Reads the header of a check. Required and optional values are mixed, and statement order decides
// which error is reported: with both CashierName and TaxationSystem missing, the caller hears of
// CashierName.
check_parameters parse_check_parameters(const wptree& node) {
    check_parameters result;
    result.cashier_name = required_wstring(node, L"<xmlattr>.CashierName");
    result.cashier_inn = get_wstring(node, L"<xmlattr>.CashierINN");
    result.operation_type = required_value<std::int32_t>(node, L"<xmlattr>.OperationType");
    // The optional readers look up their own child by name, so they get this node and not the
    // sub-element.
    result.correction_data = parse_optional_correction_data(node);
    result.taxation_system = required_value<std::int32_t>(node, L"<xmlattr>.TaxationSystem");
    result.customer_detail = parse_optional_customer_detail(node);
    result.customer_email = get_wstring(node, L"<xmlattr>.CustomerEmail");
    result.customer_phone = get_wstring(node, L"<xmlattr>.CustomerPhone");
    result.sender_email = get_wstring(node, L"<xmlattr>.SenderEmail");
    result.sale_address = get_wstring(node, L"<xmlattr>.SaleAddress");
    result.sale_location = get_wstring(node, L"<xmlattr>.SaleLocation");
    result.agent_type = get_long(node, L"<xmlattr>.AgentType");
    result.agent_data = parse_optional_agent_data(node);
    result.vendor_data = parse_vendor_data(node);
    result.user_attribute = parse_optional_user_attribute(node);
    result.additional_attribute = get_wstring(node, L"<xmlattr>.AdditionalAttribute");
    return result;
}

// Walks the children in document order and keeps that order in the list, since goods, text and
// barcodes may be interleaved.
std::list<position> parse_positions(const wptree& node) {
    std::list<position> result;
    for (const auto& [name, child] : node) {
        // Names that match none of the three branches are skipped without error, among them the
        // "<xmlattr>" child that holds the element's own attributes. Children FiscalString,
        // TextString, FiscalString give three positions in that order; repeated names are normal
        // and each adds an entry. The kind stored beside the value must match the parser used in
        // the same branch.
        if (name == L"FiscalString")
            result.push_back(position{parse_fiscal_string(child), position_kind::goods_line});
        else if (name == L"TextString")
            result.push_back(position{parse_text_string(child), position_kind::text_line});
        else if (name == L"Barcode")
            result.push_back(position{parse_barcode(child), position_kind::barcode});
    }
    return result;
}

// Only Name and VATRate are demanded through the required readers. The agent, vendor and marking
// data are child elements of the line itself, so each line can carry its own, separate from those
// in the check's header.
fiscal_string parse_fiscal_string(const wptree& node) {
    fiscal_string result;
    result.name = required_wstring(node, L"<xmlattr>.Name");
    result.quantity = get_amount(node, L"<xmlattr>.Quantity");
    result.price_with_discount = get_amount(node, L"<xmlattr>.PriceWithDiscount");
    result.amount_with_discount = get_amount(node, L"<xmlattr>.AmountWithDiscount");
    result.discount_amount = get_double(node, L"<xmlattr>.DiscountAmount");
    result.department = get_long(node, L"<xmlattr>.Department");
    result.vat_rate = required_wstring(node, L"<xmlattr>.VATRate");
    result.vat_amount = get_double(node, L"<xmlattr>.VATAmount");
    result.payment_method = get_long(node, L"<xmlattr>.PaymentMethod");
    result.calculation_subject = get_long(node, L"<xmlattr>.CalculationSubject");
    result.calculation_agent = get_long(node, L"<xmlattr>.CalculationAgent");
    result.agent_data = parse_optional_agent_data(node);
    result.vendor_data = parse_vendor_data(node);
    result.measurement_unit = get_wstring(node, L"<xmlattr>.MeasurementUnit");
    result.good_code_data = parse_good_code_data(node);
    result.country_of_origin = get_wstring(node, L"<xmlattr>.CountryOfOrigin");
    result.customs_declaration = get_wstring(node, L"<xmlattr>.CustomsDeclaration");
    result.additional_attribute = get_wstring(node, L"<xmlattr>.AdditionalAttribute");
    result.excise_amount = get_double(node, L"<xmlattr>.ExciseAmount");
    return result;
}

barcode parse_barcode(const wptree& node) {
    barcode result;
    result.type = get_wstring(node, L"<xmlattr>.Type");
    result.value_base64 = get_wstring(node, L"<xmlattr>.ValueBase64");
    return result;
}

// All four values are required once the element is present; parse_optional_correction_data is the
// way in when it may be absent.
correction_data parse_correction_data(const wptree& node) {
    correction_data result;
    result.type = required_value<std::int32_t>(node, L"<xmlattr>.Type");
    result.description = required_wstring(node, L"<xmlattr>.Description");
    result.date = required_wstring(node, L"<xmlattr>.Date");
    result.number = required_wstring(node, L"<xmlattr>.Number");
    return result;
}

// Every value is required, so customer details are all or nothing: sending just Info and INN
// raises at DateOfBirth. An attribute sent empty passes for the text values, but DocumentTypeCode
// must also convert to a number.
customer_detail parse_customer_detail(const wptree& node) {
    customer_detail result;
    result.info = required_wstring(node, L"<xmlattr>.Info");
    result.inn = required_wstring(node, L"<xmlattr>.INN");
    result.date_of_birth = required_wstring(node, L"<xmlattr>.DateOfBirth");
    result.citizenship = required_wstring(node, L"<xmlattr>.Citizenship");
    result.document_type_code = required_value<std::int32_t>(node, L"<xmlattr>.DocumentTypeCode");
    result.document_data = required_wstring(node, L"<xmlattr>.DocumentData");
    result.address = required_wstring(node, L"<xmlattr>.Address");
    return result;
}

// Shared by the check header and the goods lines, so a change in what is required here affects
// both.
agent_data parse_agent_data(const wptree& node) {
    agent_data result;
    result.agent_operation = required_wstring(node, L"<xmlattr>.AgentOperation");
    result.agent_phone = required_wstring(node, L"<xmlattr>.AgentPhone");
    result.payment_processor_phone = required_wstring(node, L"<xmlattr>.PaymentProcessorPhone");
    result.acquirer_operator_phone = required_wstring(node, L"<xmlattr>.AcquirerOperatorPhone");
    result.acquirer_operator_name = required_wstring(node, L"<xmlattr>.AcquirerOperatorName");
    result.acquirer_operator_address = required_wstring(node, L"<xmlattr>.AcquirerOperatorAddress");
    result.acquirer_operator_inn = required_wstring(node, L"<xmlattr>.AcquirerOperatorINN");
    return result;
}

user_attribute parse_user_attribute(const wptree& node) {
    user_attribute result;
    result.name = required_wstring(node, L"<xmlattr>.Name");
    result.value = required_wstring(node, L"<xmlattr>.Value");
    return result;
}

std::optional<correction_data> parse_optional_correction_data(const wptree& parent) {
    return read_optional_element(parent, L"CorrectionData", parse_correction_data);
}

std::optional<customer_detail> parse_optional_customer_detail(const wptree& parent) {
    return read_optional_element(parent, L"CustomerDetail", parse_customer_detail);
}

std::optional<agent_data> parse_optional_agent_data(const wptree& parent) {
    return read_optional_element(parent, L"AgentData", parse_agent_data);
}

// Unlike the agent data, neither value is required: an element with only VendorName is accepted.
std::optional<vendor_data> parse_vendor_data(const wptree& parent) {
    return read_optional_element(parent, L"VendorData", [](const wptree& node) {
        vendor_data result;
        result.vendor_phone = get_wstring(node, L"<xmlattr>.VendorPhone");
        result.vendor_name = get_wstring(node, L"<xmlattr>.VendorName");
        return result;
    });
}

std::optional<user_attribute> parse_optional_user_attribute(const wptree& parent) {
    return read_optional_element(parent, L"UserAttribute", parse_user_attribute);
}

// Keeps the marking code both as sent and in decoded form. A code that parse_marking refuses
// raises, and that refuses the whole check and not just this line.
std::optional<good_code_data> parse_good_code_data(const wptree& parent) {
    return read_optional_element(parent, L"GoodCodeData", [](const wptree& node) {
        good_code_data result;
        auto code = get_wstring(node, L"<xmlattr>.MarkingCode");
        // Decode before the move below: once moved from, code no longer holds a value that can be
        // relied on.
        result.decoded_marking = good_code_data::parse_marking(code);
        result.marking_code = std::move(code);
        return result;
    });
}

} // namespace details

// Parameters, Positions and Payments must all exist, even if empty of children, because child_of
// raises for a missing one. An empty Positions element gives an empty list, whereas an empty
// Parameters element still fails on its first required attribute.
check parse_check(const boost::property_tree::wptree& node) {
    check result;
    result.header = details::parse_check_parameters(details::child_of(node, L"Parameters"));
    result.positions = details::parse_positions(details::child_of(node, L"Positions"));
    // A reference into node, not a copy, so it is valid for the rest of this call.
    const auto& payments = details::child_of(node, L"Payments");
    result.payments.cash = get_double(payments, L"<xmlattr>.Cash");
    result.payments.electronic_payment = get_double(payments, L"<xmlattr>.ElectronicPayment");
    result.payments.pre_payment = get_double(payments, L"<xmlattr>.PrePayment");
    result.payments.post_payment = get_double(payments, L"<xmlattr>.PostPayment");
    result.payments.barter = get_double(payments, L"<xmlattr>.Barter");
    return result;
}

// Accepts text lines and barcodes only; a FiscalString here is skipped, although parse_positions
// would read it. The order of the elements is kept, and with no matching child the package is
// empty.
document_package parse_document_package(const boost::property_tree::wptree& node) {
    document_package result;
    for (const auto& [name, child] : node) {
        if (name == L"TextString")
            result.push_back(details::document_position{details::parse_text_string(child),
                                                        details::document_position_kind::text_line});
        else if (name == L"Barcode")
            result.push_back(details::document_position{details::parse_barcode(child),
                                                        details::document_position_kind::barcode});
    }
    return result;
}

} // namespace ostrel::kkm
