// The layer that every reader and writer of 1C's XML shares: wide property
// trees read from and written to text, and small typed accessors by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/stream_translator.hpp>

#include "platform/native_api.h"

namespace ostrel {

// Get functions never raise: a missing node and text that does not convert
// (classic-locale stream conversion, the whole text consumed, surrounding
// white space allowed) both give an empty optional.
std::optional<std::wstring> get_wstring(const boost::property_tree::wptree& tree, const wchar_t* path);
std::optional<bool> get_bool(const boost::property_tree::wptree& tree, const wchar_t* path); // 0/1/true/false
std::optional<std::int32_t> get_long(const boost::property_tree::wptree& tree, const wchar_t* path);
std::optional<double> get_double(const boost::property_tree::wptree& tree, const wchar_t* path);
std::optional<float> get_float(const boost::property_tree::wptree& tree, const wchar_t* path);

// An amount whose node must exist: ptree_bad_path when it does not, 0.0 for an
// empty text, ptree_bad_data when the text is not a number.
double get_amount(const boost::property_tree::wptree& tree, const wchar_t* path);

// The tree's stream translator bound to the classic locale: numbers in 1C's
// XML, in the register's answers and in requests never follow the process's
// global locale.
template <class T, class Ch = wchar_t>
boost::property_tree::stream_translator<Ch, std::char_traits<Ch>, std::allocator<Ch>, T>
classic_translator() {
    return boost::property_tree::stream_translator<Ch, std::char_traits<Ch>, std::allocator<Ch>, T>(
        std::locale::classic());
}

// The node that the tree's own path lookup finds (the first child of each
// name, dots between the names), or null; no path object is built.
const boost::property_tree::wptree* find_node(const boost::property_tree::wptree& tree, const wchar_t* path);

// Text converted exactly as the tree's stream translator converts it, on a
// reused stream; empty when it does not convert. For bool, std::int32_t,
// unsigned int, double and float.
template <class T>
std::optional<T> convert_text(const std::wstring& text);

// Puts replace the first node at the path or append a new last child, so in a
// fresh tree the order of the puts is the order of the XML written from it.
void put_bool(boost::property_tree::wptree& tree, const wchar_t* path, const bool& value); // "0"/"1"
void put_long(boost::property_tree::wptree& tree, const wchar_t* path, const std::int32_t& value);
void put_amount(boost::property_tree::wptree& tree, const wchar_t* path, const double& value); // "%.2f"
void put_wstring(boost::property_tree::wptree& tree, const wchar_t* path, const std::wstring& value);

} // namespace ostrel

namespace ostrel::proto {

// Elements nested deeper than this are refused before the XML reader sees the
// text: the reader recurses once per level on the caller's stack.
constexpr std::size_t max_xml_depth = 256;

// Reads XML text into a wide tree (white space trimmed, comments dropped).
// Malformed text, nesting deeper than max_xml_depth and numeric character
// references to no character raise xml_parser_error. References to characters
// above U+007F are decoded here, since the tree reader would store them as
// UTF-8 bytes in wide strings.
boost::property_tree::wptree read_xml_text(std::wstring_view text);

// The same reading for text that arrives through a wide stream (the
// register's answers behind a UTF-8 converter); the stream is read to its end.
boost::property_tree::wptree read_xml_stream(std::wistream& stream);

// The text of a VTYPE_PWSTR argument: its characters and wstrLen, no
// terminating zero needed.
boost::property_tree::wptree read_xml_parameter(const WCHAR_T* text, std::size_t count);

// Compact XML for 1C: no declaration, no indentation, no line breaks; the
// root itself is not an element, its children are.
std::vector<wchar_t> write_xml_text(const boost::property_tree::wptree& tree);

// The same text into an open log record's stream.
std::wostream& write_xml_to_log(std::wostream& stream, const boost::property_tree::wptree& tree);

// What boost::property_tree::write_xml writes with no indentation and the
// encoding "utf-8": the declaration, a line feed, then the elements. Raises
// xml_parser_error when the stream has failed.
void write_xml_document(std::ostream& stream, const boost::property_tree::ptree& tree);

// Lets a tree stand in a chain of insertions into a log record:
//   OSTREL_LOG(trace) << ostrel::proto::xml_for_log{tree};
struct xml_for_log {
    const boost::property_tree::wptree& tree;
};
std::wostream& operator<<(std::wostream& stream, const xml_for_log& xml);

} // namespace ostrel::proto
