// Values 1C must send. A missing node raises ptree_bad_path naming the path,
// text that does not convert raises ptree_bad_data naming the type; both
// refuse the whole document as an input error.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "driver/xml.h"

namespace ostrel::kkm::details {

inline std::wstring required_wstring(const boost::property_tree::wptree& node, const wchar_t* path) {
    if (const auto* found = find_node(node, path))
        return found->data();
    return node.get_child(path).data();
}

// Converted in the classic locale by the property tree's stream translator,
// the same rules as the get functions. What fails is left to the tree's own
// get, for its exception.
template <class T>
T required_value(const boost::property_tree::wptree& node, const wchar_t* path) {
    if (const auto* found = find_node(node, path))
        if (const auto value = convert_text<T>(found->data()))
            return *value;
    return node.get_child(path).get_value<T>(classic_translator<T>());
}

} // namespace ostrel::kkm::details
