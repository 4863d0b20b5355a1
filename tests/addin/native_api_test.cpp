/*
 * Pins what the add-in and the platform must agree on in binary form: the size and field offsets
 * of tVariant, and the order of the interface parts within a component. Two further tests fix what
 * a handler sees of model_error and invalid_handle.
 */
#include "platform/native_api.h"

#include <gtest/gtest.h>

#include "addin/component.h"
#include "addin/errors.h"

TEST(native_api, variant_layout_matches_platform) {
#if defined(_WIN64)
    // struct tm of 9 ints and a 32-bit long: a 40-byte union.
    const std::size_t size = 48, elements = 40, type = 44;
#else
    // With a 64-bit long and a pointer after the nine ints, struct tm takes 56 bytes, so the union
    // grows to 56 and the fields behind it move by 16.
    const std::size_t size = 64, elements = 56, type = 60;
#endif
    EXPECT_EQ(sizeof(tVariant), size);
    EXPECT_EQ(offsetof(tVariant, cbElements), elements);
    EXPECT_EQ(offsetof(tVariant, vt), type);
    EXPECT_EQ(offsetof(tVariant, wstrLen), 8u);
}

TEST(error_records, model_error_copies_record) {
    ostrel::process::model_error e(ostrel::last_error{401, ostrel::error_kind::http});
    EXPECT_EQ(e.kind, ostrel::error_kind::http);
    EXPECT_EQ(e.code, 401);
    EXPECT_STREQ(e.what(), "model-error");
}

TEST(error_records, invalid_handle_is_not_a_runtime_error) {
    bool runtime = false, standard = false;
    try {
        try {
            throw ostrel::process::invalid_handle();
        } catch (const std::runtime_error&) {
            // Entered only if invalid_handle derived from std::runtime_error; the outer handler
            // would then stay unused and both flags would come out wrong.
            runtime = true;
        }
    } catch (const std::exception& e) {
        standard = true;
        EXPECT_STREQ(e.what(), "invalid handle");
    }
    EXPECT_FALSE(runtime);
    EXPECT_TRUE(standard);
}

TEST(native_api, component_base_is_three_interface_parts_in_order) {
    EXPECT_EQ(sizeof(IComponentBase), 3 * sizeof(void*));
    ostrel::component object;
    IComponentBase* base = &object;
    // Distance in bytes from the start of the base; each static_cast below moves the pointer to
    // its part, so the order of the bases shows as 0, 1 and 2 pointer sizes.
    const auto at = [&](const void* part) {
        return static_cast<const unsigned char*>(part) - reinterpret_cast<const unsigned char*>(base);
    };
    EXPECT_EQ(at(static_cast<IInitDoneBase*>(base)), 0);
    EXPECT_EQ(at(static_cast<ILanguageExtenderBase*>(base)), static_cast<std::ptrdiff_t>(sizeof(void*)));
    EXPECT_EQ(at(static_cast<LocaleBase*>(base)), static_cast<std::ptrdiff_t>(2 * sizeof(void*)));
}
