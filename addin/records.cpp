/*
 * Carries values over the boundary with 1C: checks an argument's variant type against the declared
 * one, writes wide text into 1C's own memory as UTF-16, and reads the platform's strings back.
 * Both writers convert with to_platform and then share one routine that changes the target only
 * after the buffer is allocated and filled. Where wchar_t is wider than 16 bits, surrogate pairs
 * are joined on the way in and split on the way out; where it is not, the units are copied and
 * then mended.
 */
#include "addin/records.h"

#include <cstring>
#include <limits>
#include <new>

#include "addin/text.h"

namespace ostrel::ctp {

namespace {

constexpr wchar_t replacement = 0xFFFD;

// Asks 1C for a buffer, copies the UTF-16 text with its terminator and makes
// the target a VTYPE_PWSTR over it. The target is left alone when 1C refuses.
void assign_platform(tVariant& target, IMemoryManager* memory, const std::u16string& text) {
    // Keeps the byte size, terminator included, within 32 bits. With 2-byte units the limit is
    // 4294967295 / 2 = 2147483647, so the longest text let through has 2147483646 units and takes
    // 4294967294 bytes.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() / sizeof(WCHAR_T))
        throw std::bad_alloc();
    const auto units = static_cast<std::uint32_t>(text.size());
    void* buffer = nullptr;
    if (memory == nullptr || !memory->AllocMemory(&buffer, (units + 1ul) * sizeof(WCHAR_T)) ||
        buffer == nullptr)
        throw std::bad_alloc();
    std::memcpy(buffer, text.c_str(), (units + 1ul) * sizeof(WCHAR_T));
    // The old contents are overwritten, not released. wstrLen, set below, leaves out the
    // terminator that the buffer does hold.
    std::memset(&target, 0, sizeof target);
    target.vt = VTYPE_PWSTR;
    target.pwstrVal = static_cast<WCHAR_T*>(buffer);
    target.wstrLen = units;
}

} // namespace

bool type_mismatch(param_type type, const tVariant& value) {
    switch (type) {
    case 0:
        return value.vt != VTYPE_BOOL;
    case 1:
        return value.vt != VTYPE_I4;
    case 2:
    case 3:
        return value.vt != VTYPE_PWSTR;
    // An integer variant also passes for a number, but not the reverse: type 1 refuses VTYPE_R8.
    case 4:
        return value.vt != VTYPE_I4 && value.vt != VTYPE_R8;
    case 5:
        return value.vt != VTYPE_I4 && value.vt != VTYPE_BOOL && value.vt != VTYPE_PWSTR;
    default:
        return true;
    }
}

// A null text counts as empty whatever the count says; the target still gets a buffer, holding
// just the terminator.
void assign_string(tVariant& target, IMemoryManager* memory, const wchar_t* text, std::size_t count) {
    assign_platform(target, memory, to_platform(std::wstring_view(text, text == nullptr ? 0 : count)));
}

void assign_xml(tVariant& target, IMemoryManager* memory, const std::vector<wchar_t>& text) {
    assign_platform(target, memory, to_platform(std::wstring_view(text.data(), text.size())));
}

std::wstring from_platform(const WCHAR_T* text, std::size_t count) {
    std::wstring out;
    if (text == nullptr)
        return out;
    out.reserve(count);
    if constexpr (sizeof(wchar_t) == sizeof(WCHAR_T)) {
        out.assign(reinterpret_cast<const wchar_t*>(text), count);
        text::mend_surrogates(out);
    } else {
        // Written in place: a check of a thousand lines is some hundred
        // thousand units, and appending them one by one costs several times more.
        out.resize(count);
        // Units written so far. A pair turns two units into one, so length never passes i and the
        // writes stay inside the resized text.
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Through char16_t, so that a unit of 0x8000 or more is not sign-extended, whatever
            // WCHAR_T is.
            const char32_t unit = static_cast<char16_t>(text[i]);
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
                const char32_t low = static_cast<char16_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // For example D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    out[length++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            out[length++] = (unit >= 0xD800 && unit <= 0xDFFF) ? replacement : static_cast<wchar_t>(unit);
        }
        out.resize(length);
    }
    return out;
}

std::wstring from_platform(const WCHAR_T* text) {
    if (text == nullptr)
        return {};
    std::size_t count = 0;
    // The text must be terminated; nothing else bounds this scan.
    while (text[count] != 0)
        ++count;
    return from_platform(text, count);
}

std::u16string to_platform(std::wstring_view text) {
    std::u16string out;
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        out.assign(text.begin(), text.end());
        text::mend_surrogates(out);
    } else {
        out.reserve(text.size());
        for (wchar_t w : text) {
            // A negative wchar_t becomes a huge value here and so ends up as U+FFFD below.
            const auto c = static_cast<char32_t>(w);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                // The reverse of the joining above: 0x1F600 less 0x10000 is 0xF600, whose upper
                // part 0x3D gives D83D and whose low ten bits 0x200 give DE00.
                out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                out += static_cast<char16_t>(replacement);
            } else {
                out += static_cast<char16_t>(c);
            }
        }
    }
    return out;
}

} // namespace ostrel::ctp
