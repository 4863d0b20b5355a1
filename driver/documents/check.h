// The fiscal document model: a check and a non-fiscal text document as 1C
// sent them. Plain records that own their data by value; the readers in
// driver/documents/readers.h fill them, the device protocol reads them.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <variant>

namespace ostrel::kkm {

namespace details {

struct correction_data {
    std::int32_t type = 0;
    std::wstring description;
    std::wstring date;
    std::wstring number;
};

struct customer_detail {
    std::wstring info;
    std::wstring inn;
    std::wstring date_of_birth;
    std::wstring citizenship;
    std::int32_t document_type_code = 0;
    std::wstring document_data;
    std::wstring address;
};

struct agent_data {
    std::wstring agent_operation;
    std::wstring agent_phone;
    std::wstring payment_processor_phone;
    std::wstring acquirer_operator_phone;
    std::wstring acquirer_operator_name;
    std::wstring acquirer_operator_address;
    std::wstring acquirer_operator_inn;
};

struct vendor_data {
    std::optional<std::wstring> vendor_phone;
    std::optional<std::wstring> vendor_name;
};

struct user_attribute {
    std::wstring name;
    std::wstring value;
};

// Members named after their records take the type as details::<name>.
struct check_parameters {
    std::wstring cashier_name;
    std::optional<std::wstring> cashier_inn;
    // As 1C sends it (1 sale, 2 sale return, 3 purchase, 4 purchase return).
    std::int32_t operation_type = 0;
    std::optional<details::correction_data> correction_data;
    std::int32_t taxation_system = 0;
    std::optional<details::customer_detail> customer_detail;
    std::optional<std::wstring> customer_email;
    std::optional<std::wstring> customer_phone;
    std::optional<std::wstring> sender_email;
    std::optional<std::wstring> sale_address;
    std::optional<std::wstring> sale_location;
    std::optional<std::int32_t> agent_type;
    std::optional<details::agent_data> agent_data;
    std::optional<details::vendor_data> vendor_data;
    std::optional<details::user_attribute> user_attribute;
    std::optional<std::wstring> additional_attribute;
};

// The marking of a goods line.
struct good_code_data {
    // GTIN digits followed by the serial bytes as the code holds them (control
    // bytes included); empty when there is no code or the goods carry no marking.
    std::optional<std::string> decoded_marking;
    // MarkingCode exactly as 1C sent it.
    std::optional<std::wstring> marking_code;

    // Decodes the Base64 marking code; throws ostrel::input_error for a code
    // that cannot be decoded.
    static std::optional<std::string> parse_marking(const std::optional<std::wstring>& code);
    [[noreturn]] static void throw_marking_error(int number);
};

// A goods line (FiscalString).
struct fiscal_string {
    std::wstring name;
    double quantity = 0.0;
    double price_with_discount = 0.0;
    double amount_with_discount = 0.0;
    std::optional<double> discount_amount;
    std::optional<std::int32_t> department;
    std::wstring vat_rate;
    std::optional<double> vat_amount;
    std::optional<std::int32_t> payment_method;
    std::optional<std::int32_t> calculation_subject;
    std::optional<std::int32_t> calculation_agent;
    std::optional<details::agent_data> agent_data;
    std::optional<details::vendor_data> vendor_data;
    std::optional<std::wstring> measurement_unit;
    std::optional<details::good_code_data> good_code_data;
    std::optional<std::wstring> country_of_origin;
    std::optional<std::wstring> customs_declaration;
    std::optional<std::wstring> additional_attribute;
    std::optional<double> excise_amount;
};

// A free text line (TextString).
struct text_string {
    std::optional<std::wstring> text;
};

// A barcode line; the value stays the Base64 text 1C sent.
struct barcode {
    std::optional<std::wstring> type;
    std::optional<std::wstring> value_base64;
};

// Double precision: single precision cannot hold every amount to the cent
// (1234567.89 would become 1234567.88).
struct payments {
    std::optional<double> cash;
    std::optional<double> electronic_payment;
    std::optional<double> pre_payment;
    std::optional<double> post_payment;
    std::optional<double> barter;
};

enum class position_kind : std::uint8_t { goods_line = 0, text_line = 1, barcode = 2 };

// One entry of a check; kind always equals value.index().
struct position {
    std::variant<fiscal_string, text_string, barcode> value;
    position_kind kind = position_kind::goods_line;
};

// Numbered unlike position_kind: a text line is 0 here and 1 in a check.
enum class document_position_kind : std::uint8_t { text_line = 0, barcode = 1 };

// One entry of a text document; kind always equals value.index().
struct document_position {
    std::variant<text_string, barcode> value;
    document_position_kind kind = document_position_kind::text_line;
};

} // namespace details

struct check {
    details::check_parameters header;
    std::list<details::position> positions;
    details::payments payments;
};

// A non-fiscal text document: its text lines and barcodes in document order.
using document_package = std::list<details::document_position>;

} // namespace ostrel::kkm
