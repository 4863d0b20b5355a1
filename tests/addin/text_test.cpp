/*
 * Checks text conversion on two routes that must agree: straight between UTF-16 units and UTF-8,
 * and by way of std::wstring as the add-in's wide trees use it. The tables run each row through
 * both, so a build with either width of wchar_t exercises the same rules. Halves of surrogate
 * pairs standing alone become U+FFFD, while bytes that do not form UTF-8 sequences raise
 * std::range_error.
 */
#include "addin/text.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "addin/records.h"

namespace {

using ostrel::text::from_utf8;
using ostrel::text::to_utf8;
using ostrel::text::units_of_utf8;
using ostrel::text::utf8_of_units;

// No wide string takes part here, so the result does not depend on the width of wchar_t.
std::string utf8_of(const std::u16string& units) {
    return utf8_of_units(units.data(), units.size());
}

// 1C's text as it reaches the wide trees and the register's bytes.
std::string to_register(const std::u16string& units) {
    return to_utf8(ostrel::ctp::from_platform(reinterpret_cast<const WCHAR_T*>(units.data()), units.size()));
}

// The register's bytes as they reach 1C.
std::u16string to_1c(const std::string& bytes) {
    return ostrel::ctp::to_platform(from_utf8(bytes));
}

TEST(text, utf8_round_trip_keeps_cyrillic_and_astral) {
    const std::wstring wide = L"ККМ Острел \U0001F600 x";
    const std::string narrow = to_utf8(wide);
    EXPECT_EQ(narrow,
              "\xD0\x9A\xD0\x9A\xD0\x9C \xD0\x9E\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD0\xBB \xF0\x9F\x98\x80 x");
    EXPECT_EQ(from_utf8(narrow), wide);
    EXPECT_EQ(to_utf8(L""), "");
}

// The UTF-16 conversion (the Windows build's, where wchar_t is 16-bit) gives
// 1C and the register what the 32-bit wchar_t build gives them.
TEST(text, utf16_units_to_utf8_as_from_1c) {
    struct row {
        const char* what;
        std::u16string units;
        std::string bytes;
    };
    // U+D7FF and U+E000 border the surrogate range and must pass unchanged. Each stray half gives
    // one replacement, so reversed halves give two. The literals are split where a following b
    // would be read as one more hex digit.
    const row rows[] = {
        {"Cyrillic", u"Молоко", "\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE"},
        {"pair", u"a\U0001F95Bb",
         "a\xF0\x9F\xA5\x9B"
         "b"},
        {"last character", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"below the surrogates", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"},
        {"high alone at the end", std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
        {"high before a letter", std::u16string{char16_t(0xD83D), u'b'},
         "\xEF\xBF\xBD"
         "b"},
        {"low alone", std::u16string{char16_t(0xDE00)}, "\xEF\xBF\xBD"},
        {"halves reversed", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty", u"", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8_of(r.units), r.bytes) << r.what;
        EXPECT_EQ(to_register(r.units), r.bytes) << r.what;
        // Mending works in place on the units; the result must equal what decoding the expected
        // bytes gives, one U+FFFD for each stray half.
        std::u16string mended = r.units;
        ostrel::text::mend_surrogates(mended);
        EXPECT_EQ(mended, units_of_utf8<char16_t>(r.bytes)) << r.what;
    }
}

TEST(text, utf8_to_utf16_units_as_to_1c) {
    struct row {
        const char* what;
        std::string bytes;
        std::u16string units;
    };
    // These sequences are complete in form, so they are read and only their value is judged. ED A0
    // BD and ED B8 80 give D83D and DE00, which are replaced one by one and not joined into a
    // pair; F4 90 80 80 gives 0x110000, one past the end. C1 81 gives 1 * 64 + 1 = 0x41, the
    // letter A.
    const row rows[] = {
        {"Cyrillic", "\xD0\x9A\xD0\x9A\xD0\x9C", u"ККМ"},
        {"four bytes", "\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"surrogate in three bytes", "\xED\xA0\x80", u"\uFFFD"},
        {"pair in three bytes each", "\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"five bytes", "\xF8\x88\x80\x80\x80", u"\uFFFD"},
        {"overlong, read as the facet reads it", "\xC1\x81", u"A"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(units_of_utf8<char16_t>(r.bytes), r.units) << r.what;
        EXPECT_EQ(to_1c(r.bytes), r.units) << r.what;
    }
}

TEST(text, bytes_that_are_no_utf8_are_refused) {
    // In turn: a continuation byte with no lead, a byte that can begin nothing, a lead at the end
    // of the text, a lead followed by a letter, and a four-byte sequence one byte short.
    for (const std::string bytes : {"\x80", "a\xFF", "\xD0", "\xD0\x41", "\xF0\x9F\x98"}) {
        EXPECT_THROW(units_of_utf8<char16_t>(bytes), std::range_error);
        EXPECT_THROW(from_utf8(bytes), std::range_error);
    }
}

} // namespace
