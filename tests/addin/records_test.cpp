/*
 * Checks how 1C variants are matched against parameter types and filled with text, and how text
 * crosses between wchar_t and UTF-16. The host harness's memory_manager stands in for 1C's
 * allocator: it records the size of each request and can refuse one, so the tests see byte counts
 * and the failure path as well as the stored text. Strings written to a variant carry a
 * terminating zero that is allocated but not counted in their length.
 */
#include "addin/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "addin/component.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::ctp::param_type;
using ostrel::host::memory_manager;

// Zeroes the whole variant first, so that a test depends on no leftover bytes in the union or the
// length fields.
tVariant of_type(TYPEVAR vt) {
    tVariant v;
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

// Takes exactly wstrLen units, so a wrong length shows up as a wrong text; the terminating zero is
// checked separately.
std::u16string units(const tVariant& v) {
    return std::u16string(reinterpret_cast<const char16_t*>(v.pwstrVal), v.wstrLen);
}

TEST(records, type_fit_table) {
    struct row {
        param_type type;
        TYPEVAR vt;
        bool mismatch;
    };
    // Types 4 and 5 each take more than one variant type: 4 takes I4 and R8 but not R4, 5 takes
    // I4, BOOL and PWSTR but not R8. Types 6 and 255 refuse what is tried on them here.
    const row rows[] = {
        {0, VTYPE_BOOL, false},  {0, VTYPE_I4, true},    {1, VTYPE_I4, false},    {1, VTYPE_R8, true},
        {2, VTYPE_PWSTR, false}, {2, VTYPE_PSTR, true},  {3, VTYPE_PWSTR, false}, {3, VTYPE_EMPTY, true},
        {4, VTYPE_I4, false},    {4, VTYPE_R8, false},   {4, VTYPE_BOOL, true},   {4, VTYPE_R4, true},
        {5, VTYPE_I4, false},    {5, VTYPE_BOOL, false}, {5, VTYPE_PWSTR, false}, {5, VTYPE_R8, true},
        {5, VTYPE_EMPTY, true},  {6, VTYPE_BOOL, true},  {6, VTYPE_PWSTR, true},  {6, VTYPE_EMPTY, true},
        {255, VTYPE_I4, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ostrel::ctp::type_mismatch(r.type, of_type(r.vt)), r.mismatch)
            << "type " << int(r.type) << " vt " << ostrel::host::type_name(r.vt);
}

TEST(records, default_param_value_is_false) {
    ostrel::ctp::param_value value;
    EXPECT_EQ(value.index(), 0u);
    EXPECT_FALSE(std::get<bool>(value));
}

TEST(records, assign_string_sizes_count_utf16_units) {
    struct row {
        std::wstring text;
        unsigned long bytes;
        std::u16string stored;
    };
    // The bytes are twice the units plus the terminator: "abc" asks for (3 + 1) * 2 = 8, and the
    // empty text still asks for 2. The last row has 4 units, so 10 bytes, even where wchar_t holds
    // it in 3 characters.
    const row rows[] = {
        {L"", 2, u""},
        {L"abc", 8, u"abc"},
        {L"ККМ", 8, u"ККМ"},
        // One character above the BMP is two UTF-16 units.
        {L"a\U0001F600b", 10, u"a\U0001F600b"},
    };
    for (const auto& r : rows) {
        memory_manager memory;
        tVariant target = of_type(VTYPE_R8);
        // The target starts as a number with a stray cbElements, to show that the assignment
        // replaces the type and clears the count rather than relying on a fresh variant.
        target.dblVal = 12345.678;
        target.cbElements = 77;
        ostrel::ctp::assign_string(target, &memory, r.text.data(), r.text.size());
        ASSERT_EQ(memory.requests.size(), 1u);
        EXPECT_EQ(memory.requests[0], r.bytes);
        EXPECT_EQ(target.vt, VTYPE_PWSTR);
        EXPECT_EQ(units(target), r.stored);
        EXPECT_EQ(target.pwstrVal[target.wstrLen], 0);
        EXPECT_EQ(target.cbElements, 0u);
        EXPECT_TRUE(memory.owns(target.pwstrVal));
    }
}

TEST(records, assign_xml_copies_every_character) {
    memory_manager memory;
    // The vector has no terminator of its own: five characters are copied and one zero is added,
    // hence 12 bytes.
    const std::vector<wchar_t> xml = {L'<', L'a', L'/', L'>', L'\n'};
    tVariant target = of_type(VTYPE_I4);
    target.lVal = -1;
    ostrel::ctp::assign_xml(target, &memory, xml);
    ASSERT_EQ(memory.requests.size(), 1u);
    EXPECT_EQ(memory.requests[0], 12u);
    EXPECT_EQ(target.vt, VTYPE_PWSTR);
    EXPECT_EQ(target.wstrLen, 5u);
    EXPECT_EQ(units(target), u"<a/>\n");
    EXPECT_EQ(target.pwstrVal[5], 0);
}

TEST(records, refused_memory_throws_and_leaves_target) {
    memory_manager memory;
    // Makes the manager refuse the very first request.
    memory.refuse_after = 0;
    tVariant target = of_type(VTYPE_I4);
    target.lVal = 42;
    EXPECT_THROW(ostrel::ctp::assign_string(target, &memory, L"x", 1), std::bad_alloc);
    EXPECT_THROW(ostrel::ctp::assign_xml(target, &memory, {L'x'}), std::bad_alloc);
    // Memory has to be obtained before the target is touched; otherwise a failure would leave a
    // variant marked as a string without a string behind it.
    EXPECT_EQ(target.vt, VTYPE_I4);
    EXPECT_EQ(target.lVal, 42);
    EXPECT_EQ(memory.live(), 0u);
}

TEST(records, platform_text_round_trip_and_unpaired_surrogates) {
    using ostrel::ctp::from_platform;
    using ostrel::ctp::to_platform;
    const std::wstring text = L"Острел \U0001F600 \x7F";
    const std::u16string platform = to_platform(text);
    EXPECT_EQ(platform, u"Острел \U0001F600 \x7F");
    EXPECT_EQ(from_platform(reinterpret_cast<const WCHAR_T*>(platform.c_str()), platform.size()), text);
    // Without a count the text is read up to its terminating zero; a null pointer reads as empty
    // text.
    EXPECT_EQ(from_platform(reinterpret_cast<const WCHAR_T*>(platform.c_str())), text);
    EXPECT_EQ(from_platform(nullptr), L"");

    // The first high half is followed by a letter, so it alone is replaced and the b is kept; the
    // low half has no high half before it, and the last high half meets the end. That makes three
    // replacements and no lost character.
    const char16_t broken[] = {u'a', 0xD83D, u'b', 0xDE00, 0xD83D, 0};
    EXPECT_EQ(from_platform(reinterpret_cast<const WCHAR_T*>(broken)), L"a\uFFFDb\uFFFD\uFFFD");
    // A count that ends inside a pair leaves the high half alone.
    const std::u16string pair = u"\U0001F600";
    EXPECT_EQ(from_platform(reinterpret_cast<const WCHAR_T*>(pair.c_str()), 1), L"\uFFFD");
    EXPECT_EQ(to_platform(std::wstring(1, static_cast<wchar_t>(0xD800))), u"\uFFFD");
    // A 16-bit wchar_t would cut 0x110000 to zero, so the value just past the last code point can
    // be tried only with a wider one.
    if constexpr (sizeof(wchar_t) > 2) {
        EXPECT_EQ(to_platform(std::wstring(1, static_cast<wchar_t>(0x110000))), u"\uFFFD");
    }
}

TEST(records, alloc_wstring_needs_memory_manager) {
    ostrel::component_impl data;
    // A fresh component_impl has no memory manager yet, and asking it for a string must raise
    // invalid_argument instead of using the missing manager.
    try {
        ostrel::component_impl::alloc_wstring(data, L"x");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "1C memory manager");
    }

    memory_manager memory;
    data.memory = &memory;
    // Three letters and one surrogate pair make 5 units; with the terminator the request is 12
    // bytes.
    auto copy = ostrel::component_impl::alloc_wstring(data, L"Чек\U0001F600");
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(memory.requests.back(), 12u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(copy.data()), copy.size()), u"Чек\U0001F600");
    EXPECT_EQ(copy.data()[copy.size()], 0);

    // A manager that refuses gives bad_alloc, which a caller can tell from the invalid_argument
    // for no manager at all.
    memory.refuse_after = 0;
    EXPECT_THROW(ostrel::component_impl::alloc_wstring(data, L"x"), std::bad_alloc);
}

} // namespace
