// Pieces shared by every exchange with the register: the money node of a
// request, and the reading of an answer (document, root element, date-times,
// texts the register sends for "nothing").
#pragma once

#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "device/results.h"

namespace ostrel::process {

// Writes the amount under node as "Bills" (always) and "Coins" (hundredths,
// only when above 0).
void put_money(boost::property_tree::ptree& node, double amount);

// The name of a request element (no dots) with an empty child under it, made
// once: new children are copied from it, where the tree's put and add_child
// go through a path and temporary trees.
class child_name {
public:
    explicit child_name(const char* name) : node_(name, boost::property_tree::ptree()) {}

    const std::string& text() const { return node_.first; }
    const boost::property_tree::ptree::value_type& node() const { return node_; }

private:
    boost::property_tree::ptree::value_type node_;
};

// node.add_child(name, ptree()): a new last child.
boost::property_tree::ptree& add_empty(boost::property_tree::ptree& node, const child_name& name);
// node.put_child(name, ptree()): the first child of that name emptied, else a
// new last child.
boost::property_tree::ptree& put_empty(boost::property_tree::ptree& node, const child_name& name);
// The child that node.put(name, ...) writes to: the first of that name, else
// a new last child.
boost::property_tree::ptree& put_node(boost::property_tree::ptree& node, const child_name& name);

// node.put(name, value), numbers and booleans written as the tree's
// translator writes them.
boost::property_tree::ptree& put_text(boost::property_tree::ptree& node, const child_name& name,
                                      std::string text);
boost::property_tree::ptree& put_number(boost::property_tree::ptree& node, const child_name& name,
                                        long long value);
boost::property_tree::ptree& put_boolean(boost::property_tree::ptree& node, const child_name& name,
                                         bool value);

// element.get<T>(path) of an answer, for std::int32_t and unsigned int: what
// cannot be read is left to the tree's get, which raises what it raises.
template <class T>
T get_required(const boost::property_tree::wptree& element, const wchar_t* path);

// ISO extended date-time text ("2022-03-31T10:15:00") of an answer, taken
// as it is, without a time zone.
struct ptime_translator {
    using internal_type = std::wstring;
    using external_type = boost::posix_time::ptime;

    boost::optional<external_type> get_value(const internal_type& text) const;
};

// The answer element named like the request; raises the tree's bad-path
// error when the document element has another name.
const boost::property_tree::wptree& child_or_throw(const boost::property_tree::wptree& answer,
                                                   const std::wstring& name);

std::wstring empty_if_dash(std::wstring text);
std::wstring empty_if_zero(std::wstring text);

backlog parse_backlog(boost::optional<const boost::property_tree::wptree&> element);

// Reads a UTF-8 answer body into a tree with the same reading as 1C's XML
// text (trimmed whitespace, no comments, nesting bounded before the reader
// recurses into it). A body that is not UTF-8 or holds no element raises
// xml_parser_error, like malformed XML.
boost::property_tree::wptree read_answer(const std::vector<char>& body);

} // namespace ostrel::process
