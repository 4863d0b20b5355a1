#include "addin/text.h"

#include <gtest/gtest.h>

TEST(text, utf8_round_trip_keeps_cyrillic_and_astral) {
    const std::wstring wide = L"ККМ Острел \U0001F600 x";
    const std::string narrow = ostrel::text::to_utf8(wide);
    EXPECT_EQ(narrow,
              "\xD0\x9A\xD0\x9A\xD0\x9C \xD0\x9E\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD0\xBB \xF0\x9F\x98\x80 x");
    EXPECT_EQ(ostrel::text::from_utf8(narrow), wide);
    EXPECT_EQ(ostrel::text::to_utf8(L""), "");
}
