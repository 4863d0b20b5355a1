// Reading raw tVariant arguments and writing results, for the handlers and
// the invoker's operations. The frame has checked the types before a handler
// runs; nothing here checks them again.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "addin/records.h"
#include "driver/xml.h"
#include "platform/native_api.h"

namespace ostrel::proto::raw {

// The wide characters of a VTYPE_PWSTR argument. Where the platform's strings
// are not wchar_t the view needs a converted copy to look at.
#if defined(_WIN32)
using text_t = std::wstring_view;
inline text_t text(const tVariant& value) {
    return value.pwstrVal ? std::wstring_view(value.pwstrVal, value.wstrLen) : std::wstring_view();
}
#else
using text_t = std::wstring;
inline text_t text(const tVariant& value) {
    return value.pwstrVal ? ctp::from_platform(value.pwstrVal, value.wstrLen) : std::wstring();
}
#endif

inline boost::property_tree::wptree tree(const tVariant& value) {
    return read_xml_parameter(value.pwstrVal, value.pwstrVal ? value.wstrLen : 0);
}

inline void clear(tVariant& value) {
    std::memset(static_cast<void*>(&value), 0, sizeof value);
}

using result_ref = std::optional<std::reference_wrapper<tVariant>>;

inline void set_bool(result_ref result, bool value) {
    tVariant& target = result.value().get();
    clear(target);
    target.vt = VTYPE_BOOL;
    target.bVal = value;
}

inline void set_long(result_ref result, std::int32_t value) {
    tVariant& target = result.value().get();
    clear(target);
    target.vt = VTYPE_I4;
    target.lVal = value;
}

inline void assign_text(tVariant& target, IMemoryManager* memory, std::wstring_view text) {
    ctp::assign_string(target, memory, text.empty() ? L"" : text.data(), text.size());
}

} // namespace ostrel::proto::raw
