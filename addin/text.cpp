#include "addin/text.h"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <stdexcept>

namespace ostrel::text {

namespace {

using facet_t = std::codecvt<wchar_t, char, std::mbstate_t>;

const facet_t& facet() { return std::use_facet<facet_t>(utf8_locale()); }

} // namespace

const std::locale& utf8_locale() {
    static const std::locale locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet);
    return locale;
}

std::string to_utf8(std::wstring_view text) {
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
    std::wstring out(text.size() + 1, L'\0');
    std::mbstate_t state{};
    const char* from_next = nullptr;
    wchar_t* to_next = nullptr;
    auto result = facet().in(state, text.data(), text.data() + text.size(), from_next, out.data(),
                             out.data() + out.size(), to_next);
    if (result == facet_t::error || from_next != text.data() + text.size())
        throw std::range_error("text is not valid UTF-8");
    out.resize(static_cast<std::size_t>(to_next - out.data()));
    return out;
}

} // namespace ostrel::text
