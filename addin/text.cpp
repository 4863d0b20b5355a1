/*
 * Converts between wide text, UTF-16 units and UTF-8, and checks bytes for strict UTF-8. The width
 * of wchar_t picks the route at compile time: with 16 bits, to_utf8 and from_utf8 use the
 * templates here, which treat a surrogate pair as one character; otherwise they use the codecvt
 * facet held by utf8_locale. The char16_t forms of the templates exist on both routes. Malformed
 * UTF-8 makes the decoders throw std::range_error, while is_utf8 just answers false.
 */
#include "addin/text.h"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/locale/util.hpp>
#include <cstdint>
#include <cwchar>
#include <stdexcept>

namespace ostrel::text {

namespace {

using facet_t = std::codecvt<wchar_t, char, std::mbstate_t>;

// Called only where wchar_t is wider than 16 bits, hence maybe_unused. The reference stays valid
// because the locale that owns the facet is a static.
[[maybe_unused]] const facet_t& facet() {
    return std::use_facet<facet_t>(utf8_locale());
}

constexpr char32_t replacement = 0xFFFD;

bool is_high(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The cast to an unsigned 16-bit value keeps the surrogate range checks right for any Unit; the
// assertion stops a build with a 32-bit wchar_t.
template <class Unit>
char32_t unit_at(const Unit* text, std::size_t i) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    return static_cast<std::uint16_t>(text[i]);
}

// Picks the shortest form by range. Surrogates are not checked here, so the caller has to replace
// them first.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+0418 becomes D0 98: 0x418 >> 6 is 0x10, and the low six bits are 0x18.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The facet's reading of one sequence: the lead byte gives the length (up to
// six bytes), every further byte must be 10xxxxxx, the value is not checked.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    // 80 to BF can only continue a sequence, and FE and FF start none.
    if (lead < 0xC0 || lead > 0xFD)
        throw std::range_error("text is not valid UTF-8");
    const int more = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
    static const unsigned char lead_bits[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Taking the length marker off leaves the lead's own bits. E2 82 AC: 0xE2 - 0xE0 = 2, then 2 *
    // 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC. The longest form, from lead FD,
    // reaches at most 2^31 - 1 and so fits.
    std::uint32_t value = lead - lead_bits[more];
    for (int k = 0; k < more; ++k) {
        // The text ends in the middle of a sequence.
        if (i == text.size())
            throw std::range_error("text is not valid UTF-8");
        const auto next = static_cast<unsigned char>(text[i++]);
        if (next < 0x80 || next > 0xBF)
            throw std::range_error("text is not valid UTF-8");
        value = value * 64 + (next - 0x80);
    }
    return value;
}

} // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i++]);
        if (lead < 0x80)
            continue;
        int more = 0;
        // The range of the first continuation byte is what rules out overlong
        // forms, surrogates and values above U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
        // to the final else, as do stray continuation bytes and F5 and above.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            // E0 9F BF would be U+07FF, which fits two bytes, and ED A0 80 would be the surrogate
            // U+D800.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            // F0 8F BF BF would be U+FFFF, which fits three bytes, and F4 90 80 80 would be
            // U+110000.
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        for (int k = 0; k < more; ++k, ++i) {
            if (i == bytes.size())
                return false;
            const auto next = static_cast<unsigned char>(bytes[i]);
            if (next < low || next > high)
                return false;
            // Only the first continuation byte has a narrowed range; the later ones may be
            // anything from 80 to BF.
            low = 0x80;
            high = 0xBF;
        }
    }
    return true;
}

template <class Unit>
std::string utf8_of_units(const Unit* text, std::size_t count) {
    std::string out;
    // A starting size only: a Cyrillic letter takes two bytes for its one unit, so the string may
    // still grow.
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = unit_at(text, i);
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // counts as unpaired.
        if (is_high(unit) && i + 1 < count && is_low(unit_at(text, i + 1))) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(text, i + 1) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, is_high(unit) || is_low(unit) ? replacement : unit);
        }
    }
    return out;
}

template <class Unit>
std::basic_string<Unit> units_of_utf8(std::string_view text) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::basic_string<Unit> out;
    // Enough for the whole result: no sequence yields more units than it has bytes, the closest
    // being one unit for one ASCII byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // The whole chain of || is the condition: a value past U+10FFFF or an encoded
            // surrogate gives the replacement, anything else goes through as one unit.
            out += static_cast<Unit>(c > 0x10FFFF || is_high(c) || is_low(c) ? replacement : c);
        }
    }
    return out;
}

template <class Unit>
void mend_surrogates(std::basic_string<Unit>& text) {
    // Works in place, since U+FFFD is itself one unit and the length does not change. In D83D D83D
    // DE00 the first unit is replaced and the other two are kept as a pair.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = unit_at(text.data(), i);
        if (is_high(unit) && i + 1 < text.size() && is_low(unit_at(text.data(), i + 1)))
            ++i;
        else if (is_high(unit) || is_low(unit))
            text[i] = static_cast<Unit>(replacement);
    }
}

// The template bodies are visible only in this file, so other files link against the instances
// listed here; another Unit type needs its own lines.
template std::string utf8_of_units(const char16_t*, std::size_t);
template std::u16string units_of_utf8(std::string_view);
template void mend_surrogates(std::u16string&);

#if WCHAR_MAX <= 0xFFFF
// Windows: wchar_t is a UTF-16 code unit; the facet would split pairs.
template std::string utf8_of_units(const wchar_t*, std::size_t);
template std::wstring units_of_utf8(std::string_view);
template void mend_surrogates(std::wstring&);

const std::locale& utf8_locale() {
    static const std::locale locale =
        boost::locale::util::create_utf8_codecvt(std::locale::classic(), boost::locale::wchar_t_facet);
    return locale;
}

std::string to_utf8(std::wstring_view text) {
    return utf8_of_units(text.data(), text.size());
}

std::wstring from_utf8(std::string_view text) {
    return units_of_utf8<wchar_t>(text);
}

#else
// The locale takes ownership of the facet and deletes it with its last copy, so the bare new has
// no matching delete.
const std::locale& utf8_locale() {
    static const std::locale locale(std::locale::classic(),
                                    new boost::filesystem::detail::utf8_codecvt_facet);
    return locale;
}

std::string to_utf8(std::wstring_view text) {
    // Sized for the worst case, max_length() bytes for each character, then cut to what was
    // written.
    std::string out(text.size() * facet().max_length() + 1, '\0');
    std::mbstate_t state{};
    const wchar_t* from_next = nullptr;
    char* to_next = nullptr;
    auto result = facet().out(state, text.data(), text.data() + text.size(), from_next, out.data(),
                              out.data() + out.size(), to_next);
    if (result == facet_t::error)
        throw std::range_error("wide text not convertible to UTF-8");
    out.resize(static_cast<std::size_t>(to_next - out.data()));
    return out;
}

std::wstring from_utf8(std::string_view text) {
    // One wide character per byte is the most the text can give, so the buffer cannot run short.
    std::wstring out(text.size() + 1, L'\0');
    std::mbstate_t state{};
    const char* from_next = nullptr;
    wchar_t* to_next = nullptr;
    auto result = facet().in(state, text.data(), text.data() + text.size(), from_next, out.data(),
                             out.data() + out.size(), to_next);
    // A sequence cut off at the end, such as a lone D0, is reported as partial and not as an
    // error; the unread remainder gives it away.
    if (result == facet_t::error || from_next != text.data() + text.size())
        throw std::range_error("text is not valid UTF-8");
    out.resize(static_cast<std::size_t>(to_next - out.data()));
    return out;
}
#endif

} // namespace ostrel::text
