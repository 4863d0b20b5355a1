// The host stand-in itself: its codec and its bookkeeping of 1C memory.
#include "tools/host_harness/host_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace ostrel::host;

TEST(harness, utf8_utf16_codec) {
    EXPECT_EQ(utf16(u8"Чек \U0001F600"), u"Чек \U0001F600");
    EXPECT_EQ(utf8(u"Чек \U0001F600"), u8"Чек \U0001F600");
    // Each byte that cannot be decoded becomes one U+FFFD: two for the overlong C0 80, three for
    // the encoded surrogate ED A0 80. The literal is split because the letter a is a hex digit and
    // would be read as part of the escape before it.
    EXPECT_EQ(utf16("\xC0\x80"
                    "a\xED\xA0\x80"),
              u"\uFFFD\uFFFDa\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8(static_cast<const WCHAR_T*>(nullptr)), "");
}

TEST(harness, memory_manager_counts_live_blocks_and_bad_frees) {
    memory_manager memory;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_TRUE(memory.AllocMemory(&a, 10));
    ASSERT_TRUE(memory.AllocMemory(&b, 4));
    EXPECT_EQ(memory.live(), 2u);
    EXPECT_EQ(memory.size_of(a), 10u);
    // FreeMemory clears the pointer it is given, so the second free of the same block needs a
    // copy.
    void* copy = a;
    memory.FreeMemory(&a);
    EXPECT_EQ(a, nullptr);
    memory.FreeMemory(&copy);
    EXPECT_EQ(memory.bad_frees, 1u);
    memory.refuse_after = 0;
    void* c = nullptr;
    EXPECT_FALSE(memory.AllocMemory(&c, 1));
    EXPECT_EQ(memory.live(), 1u); // b is freed when the manager goes
    // The refused request of 1 is listed too: requests records what was asked for, not what was
    // granted.
    EXPECT_EQ(memory.requests, (std::vector<unsigned long>{10, 4, 1}));
}

TEST(harness, variant_round_trip) {
    for (const variant& v : {variant::empty(), variant::boolean(true), variant::integer(-5),
                             variant::real(2.5), variant::string(u8"строка"), variant::of_type(VTYPE_R4)}) {
        tVariant raw;
        // Holds the text that a string variant points to, so it must live until the value has been
        // read back.
        std::u16string storage;
        v.to_tvariant(raw, storage);
        EXPECT_EQ(variant::from_tvariant(raw), v) << v;
    }
    EXPECT_THROW(variant::integer(1).as_string(), std::logic_error);
}

// A test that reads a log which was never written fails with the reason.
TEST(harness, a_missing_log_is_an_error_with_its_path) {
    temp_cwd dir;
    try {
        read_log();
        // Reached only if read_log returns, which would otherwise let the test pass without
        // checking anything.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no log file " + log_file(0));
    }
}

} // namespace
