// Wide text <-> UTF-8, through Boost's UTF-8 conversion facet. The one place
// where the driver converts between 1C's wide strings and the register's bytes.
#pragma once

#include <locale>
#include <string>
#include <string_view>

namespace ostrel::text {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// A locale whose wchar_t conversion is UTF-8 (for wide streams over bytes).
const std::locale& utf8_locale();

} // namespace ostrel::text
