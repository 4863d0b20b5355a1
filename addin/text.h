// Wide text <-> UTF-8, through Boost's UTF-8 conversion facet. The one place
// where the driver converts between 1C's wide strings and the register's bytes.
#pragma once

#include <cstddef>
#include <locale>
#include <string>
#include <string_view>

namespace ostrel::text {

std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// Whether the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF. Stricter than the conversions, which
// read UTF-8 as the facet does.
bool is_utf8(std::string_view bytes);

// A locale whose wchar_t conversion is UTF-8 (for wide streams over bytes).
const std::locale& utf8_locale();

// UTF-16 code units (char16_t, and wchar_t where it is 16-bit) <-> UTF-8.
// Boost's facet converts a 16-bit wchar_t unit by unit: a surrogate pair would
// become two 3-byte sequences and a 4-byte sequence could not be held. Here a
// pair is one character. Unpaired surrogates, and characters beyond U+10FFFF
// read from UTF-8, become U+FFFD: what a 32-bit wchar_t build makes of them
// on their way from or to 1C. UTF-8 is read as the facet reads it (it accepts
// overlong forms); what the facet refuses throws std::range_error.
template <class Unit>
std::string utf8_of_units(const Unit* text, std::size_t count);
template <class Unit>
std::basic_string<Unit> units_of_utf8(std::string_view text);
// Every unpaired surrogate in the text becomes U+FFFD.
template <class Unit>
void mend_surrogates(std::basic_string<Unit>& text);

} // namespace ostrel::text
