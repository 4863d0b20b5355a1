// Readers of 1C's CheckPackage and DocumentPackage. They validate as they
// read: the first missing required value raises ptree_bad_path, the first
// unconvertible required number ptree_bad_data, a bad marking code
// ostrel::input_error; nothing partly read is returned.
#pragma once

#include <list>
#include <optional>

#include <boost/property_tree/ptree.hpp>

#include "driver/documents/check.h"

namespace ostrel::kkm {

// node: the CheckPackage element.
check parse_check(const boost::property_tree::wptree& node);
// node: the Positions element of the Document.
document_package parse_document_package(const boost::property_tree::wptree& node);

namespace details {

check_parameters parse_check_parameters(const boost::property_tree::wptree& node);
std::list<position> parse_positions(const boost::property_tree::wptree& node);
fiscal_string parse_fiscal_string(const boost::property_tree::wptree& node);
barcode parse_barcode(const boost::property_tree::wptree& node);
correction_data parse_correction_data(const boost::property_tree::wptree& node);
customer_detail parse_customer_detail(const boost::property_tree::wptree& node);
agent_data parse_agent_data(const boost::property_tree::wptree& node);
user_attribute parse_user_attribute(const boost::property_tree::wptree& node);

// These take the parent and read the sub-element only when it is present and
// holds at least one attribute or child element.
std::optional<correction_data> parse_optional_correction_data(const boost::property_tree::wptree& parent);
std::optional<customer_detail> parse_optional_customer_detail(const boost::property_tree::wptree& parent);
std::optional<agent_data> parse_optional_agent_data(const boost::property_tree::wptree& parent);
std::optional<vendor_data> parse_vendor_data(const boost::property_tree::wptree& parent);
std::optional<user_attribute> parse_optional_user_attribute(const boost::property_tree::wptree& parent);
std::optional<good_code_data> parse_good_code_data(const boost::property_tree::wptree& parent);

} // namespace details
} // namespace ostrel::kkm
