// Shared by the device tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "addin/errors.h"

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

} // namespace ostrel::test
