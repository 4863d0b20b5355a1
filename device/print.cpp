/*
 * Builds requests whose answers carry nothing to keep: printing a document, moving cash, repeating
 * and opening the drawer. Each method fills its tree, has make_request serialise it and sends it
 * with check_answer, which looks only at the error code. The name given to check_answer must equal
 * the request's root, since the answer is looked up by it.
 */
#include <cmath>
#include <variant>

#include "addin/text.h"
#include "device/exchanges.h"
#include "device/printer.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

void printer::async_print_text(const kkm::document_package& document, const completion& done) {
    using kkm::details::document_position_kind;

    auto tree = request_tree("Print");
    // Written also for an empty package.
    pt::ptree& lines = tree.get_child("Print").add_child("Document", pt::ptree{});
    // A barcode lacking its type or value is skipped, while a text line lacking its text is kept
    // as an empty String.
    for (const auto& position : document) {
        if (position.kind == document_position_kind::text_line) {
            const auto& line = std::get<kkm::details::text_string>(position.value);
            lines.add("String", text::to_utf8(line.text.value_or(std::wstring())));
        } else if (position.kind == document_position_kind::barcode) {
            const auto& barcode = std::get<kkm::details::barcode>(position.value);
            if (barcode.type && barcode.value_base64)
                put_barcode(lines, barcode);
        }
    }
    auto context = make_request(tree, done);
    send(std::move(context), check_answer(L"Print"));
}

void printer::async_cash_in(double amount, const completion& done) {
    auto tree = request_tree("CashInOut");
    pt::ptree& element = tree.get_child("CashInOut");
    // 0 puts cash in; 1 takes it out, also for 0 and -0.
    element.put("Operation", amount > 0 ? 0 : 1, classic_translator<int, char>());
    // The direction is already in Operation, so the sum goes without a sign: -500 is sent as
    // Operation 1 with a Sum of 500. NaN also gets Operation 1, but is refused here before
    // anything is sent.
    put_exact_money(element.add_child("Sum", pt::ptree{}), std::fabs(amount));
    auto context = make_request(tree, done);
    send(std::move(context), check_answer(L"CashInOut"));
}

void printer::async_repeat(const completion& done) {
    auto tree = request_tree("Repeat");
    tree.get_child("Repeat").put("Type", 0, classic_translator<int, char>());
    auto context = make_request(tree, done);
    send(std::move(context), check_answer(L"Repeat"));
}

void printer::async_open_drawer(const completion& done) {
    auto tree = request_tree("Periphery");
    tree.get_child("Periphery").put("Drawer", 1, classic_translator<int, char>());
    auto context = make_request(tree, done);
    send(std::move(context), check_answer(L"Periphery"));
}

} // namespace ostrel::process
