#include "addin/main_object.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using ostrel::class_object_result;

// An address as a 64-bit allocator may hand it out: its low 32 bits zero.
const void* const aligned_high = reinterpret_cast<const void*>(std::uintptr_t{0x7FF6'0000'0000});
const void* const ordinary = reinterpret_cast<const void*>(std::uintptr_t{0x7FF6'1234'5670});

// Where the result type cannot hold a pointer (long on 64-bit Windows), the
// address is cut; a cut to zero would read as failure and lose the object.
TEST(class_object_result, success_is_never_zero_in_a_result_too_narrow_for_the_address) {
    EXPECT_NE(class_object_result<std::int32_t>(aligned_high), 0);
    EXPECT_NE(class_object_result<std::int32_t>(ordinary), 0);
    EXPECT_NE(class_object_result<long>(aligned_high), 0);
}

TEST(class_object_result, a_result_wide_enough_carries_the_address) {
    EXPECT_EQ(class_object_result<std::int64_t>(aligned_high), std::int64_t{0x7FF6'0000'0000});
    EXPECT_EQ(class_object_result<std::int64_t>(ordinary), std::int64_t{0x7FF6'1234'5670});
    // Linux: long holds a pointer, and the export returns the address itself.
    if constexpr (sizeof(long) >= sizeof(void*)) {
        EXPECT_EQ(class_object_result<long>(aligned_high), reinterpret_cast<std::intptr_t>(aligned_high));
        EXPECT_EQ(class_object_result<long>(ordinary), reinterpret_cast<std::intptr_t>(ordinary));
    }
}

} // namespace
