/*
 * Builds request trees and reads answer trees for XML documents held in Boost property trees. The
 * writing helpers work on narrow trees and rest on one another: numbers, booleans and money all
 * end in put_text, which finds or creates the child. Answers take the other way, from raw bytes
 * through read_answer to a wide tree, from which required values are taken or an exception is
 * thrown.
 */
#include "device/answer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <locale>
#include <utility>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "addin/text.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

// Appends without looking for an existing child, so repeated names become repeated elements.
pt::ptree& add_empty(pt::ptree& node, const child_name& name) {
    return node.push_back(name.node())->second;
}

// Replaces the first child of that name, dropping its text and children, where put_node would keep
// them.
pt::ptree& put_empty(pt::ptree& node, const child_name& name) {
    const auto found = node.find(name.text());
    if (found == node.not_found())
        return add_empty(node, name);
    found->second = pt::ptree();
    return found->second;
}

pt::ptree& put_node(pt::ptree& node, const child_name& name) {
    const auto found = node.find(name.text());
    if (found != node.not_found())
        return found->second;
    return add_empty(node, name);
}

pt::ptree& put_text(pt::ptree& node, const child_name& name, std::string text) {
    pt::ptree& child = put_node(node, name);
    child.data() = std::move(text);
    return child;
}

pt::ptree& put_number(pt::ptree& node, const child_name& name, long long value) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return put_text(node, name, std::string(digits, end));
}

pt::ptree& put_boolean(pt::ptree& node, const child_name& name, bool value) {
    return put_text(node, name, value ? "true" : "false");
}

// Tries the direct conversion first. If the node is missing or its text does not convert, ptree's
// own get decides and throws the usual exception.
template <class T>
T get_required(const pt::wptree& element, const wchar_t* path) {
    if (const pt::wptree* found = find_node(element, path))
        if (const auto value = convert_text<T>(found->data()))
            return *value;
    return element.get<T>(path, classic_translator<T>());
}

// The template body lives here, so each type used elsewhere needs its own instantiation.
template std::int32_t get_required<std::int32_t>(const pt::wptree&, const wchar_t*);
template unsigned int get_required<unsigned int>(const pt::wptree&, const wchar_t*);

void put_money(pt::ptree& node, double amount) {
    // Rounding before the split keeps coins below 100: 1.999 becomes 200 hundredths, so 2 bills
    // and no Coins element.
    const double hundredths = std::round(amount * 100.0);
    const double coins_part = std::fmod(hundredths, 100.0);
    const long long bills = std::llround((hundredths - coins_part) / 100.0);
    const int coins = static_cast<int>(std::lround(coins_part));
    static const child_name bills_name("Bills");
    static const child_name coins_name("Coins");
    put_number(node, bills_name, bills);
    if (coins > 0)
        put_number(node, coins_name, coins);
}

boost::optional<boost::posix_time::ptime> ptime_translator::get_value(const std::wstring& text) const {
    try {
        return boost::posix_time::from_iso_extended_string(text::to_utf8(text));
    } catch (...) {
        // With no value returned, ptree's get reports bad data instead of the parser's exception.
        return boost::none;
    }
}

// The zero separator keeps a dot in the name from splitting the path in the exception.
const pt::wptree& child_or_throw(const pt::wptree& answer, const std::wstring& name) {
    const auto found = answer.find(name);
    if (found == answer.not_found())
        throw pt::ptree_bad_path("No such node", pt::wptree::path_type(name, L'\0'));
    return found->second;
}

std::wstring empty_if_dash(std::wstring text) {
    if (text == L"-")
        text.clear();
    return text;
}

std::wstring empty_if_zero(std::wstring text) {
    if (text == L"0")
        text.clear();
    return text;
}

// A missing element gives a default backlog, but one that is present must have all three
// attributes or get throws.
backlog parse_backlog(boost::optional<const pt::wptree&> element) {
    if (!element)
        return {};
    backlog result;
    result.counter = element->get<std::int32_t>(L"<xmlattr>.Counter", classic_translator<std::int32_t>());
    result.first_number =
        element->get<std::int32_t>(L"<xmlattr>.FirstNumber", classic_translator<std::int32_t>());
    result.first_date_time =
        element->get<boost::posix_time::ptime>(L"<xmlattr>.FirstDateTime", ptime_translator{});
    return result;
}

pt::wptree read_answer(const std::vector<char>& body) {
    std::wstring wide;
    try {
        wide = text::from_utf8(std::string_view(body.data(), body.size()));
    } catch (const std::range_error&) {
        // Turned into a parser error so that bad encoding and bad XML reach the caller as one
        // type.
        throw pt::xml_parser_error("not UTF-8", "", 0);
    }
    pt::wptree tree = proto::read_xml_text(wide);
    if (tree.empty())
        throw pt::xml_parser_error("no document element", "", 0);
    return tree;
}

} // namespace ostrel::process
