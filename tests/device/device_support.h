// Shared by the device tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "addin/errors.h"
#include "platform/module.h"

namespace ostrel::test {

// Runs f and expects it to raise model_error with that code and kind.
template <class F>
void expect_model_error(F&& f, std::int32_t code, error_kind kind, const std::string& what = {}) {
    try {
        f();
        ADD_FAILURE() << "no model_error: " << what;
    } catch (const process::model_error& e) {
        EXPECT_EQ(e.code, code) << what;
        EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(kind)) << what;
        EXPECT_STREQ(e.what(), "model-error") << what;
    }
}

// Where the registry's destructor may not join (Windows: it runs at unload,
// under the loader lock), it leaves the I/O thread its context, its queued
// handlers and its sockets; a test of what that destructor ends skips there.
#define OSTREL_SKIP_WHERE_UNLOAD_MAY_NOT_JOIN()                                                              \
    do {                                                                                                     \
        if (!ostrel::platform::join_at_unload())                                                             \
            GTEST_SKIP() << "the registry's destructor may not join here: it leaves the I/O thread its "     \
                            "context, queued handlers and sockets (the unload tests cover that road)";       \
    } while (false)

} // namespace ostrel::test
