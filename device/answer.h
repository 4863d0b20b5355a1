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
