// Records that describe what 1C may call: methods, their parameters and the
// component's properties, shared by the add-in frame and the driver interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/native_api.h"

namespace ostrel::ctp {

// 0 boolean, 1 integer, 2 string, 3 XML text, 4 number, 5 any.
using param_type = std::uint8_t;

using param_value = std::variant<bool, std::int32_t, double, std::wstring, std::vector<wchar_t>>;

using method_handler = std::function<void(tVariant* args, std::int32_t count,
                                          std::optional<std::reference_wrapper<tVariant>> result)>;

struct param_item {
    std::wstring_view name_en;
    std::wstring_view name_ru;
    param_value value;
    param_type type = 0;
    std::uint8_t out = 0;
};

struct method_item {
    std::wstring_view name_en;
    std::wstring_view name_ru;
    param_type result_type = 0;
    std::uint8_t has_result = 0;
    std::vector<param_item> params;
    std::uint8_t number = 0;
    method_handler handler;
};

struct prop_item {
    std::wstring_view name_en;
    std::wstring_view name_ru;
    param_value value;
    param_type type = 0;
    std::uint8_t readable = 0;
    std::uint8_t writable = 0;
};

// True when the variant's type does not fit the declared type.
bool type_mismatch(param_type type, const tVariant& value);

// The target becomes VTYPE_PWSTR holding a copy in 1C memory; throws
// std::bad_alloc when 1C refuses the memory.
void assign_string(tVariant& target, IMemoryManager* memory, const wchar_t* text, std::size_t count);
void assign_xml(tVariant& target, IMemoryManager* memory, const std::vector<wchar_t>& text);

// UTF-16 (the platform's strings) <-> wchar_t text; a copy where wchar_t is
// 16-bit. Unpaired surrogates become U+FFFD on every platform.
std::wstring from_platform(const WCHAR_T* text, std::size_t count);
std::wstring from_platform(const WCHAR_T* text); // zero-terminated; null gives ""
std::u16string to_platform(std::wstring_view text);

} // namespace ostrel::ctp
