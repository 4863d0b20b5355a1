#include "driver/xml.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <ostream>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "addin/records.h"

namespace ostrel {

namespace {

using boost::property_tree::wptree;

wptree::path_type make_path(const wchar_t* path) {
    return wptree::path_type(std::wstring(path), L'.');
}

template <class T>
std::optional<T> get_optional(const wptree& tree, const wchar_t* path) {
    auto node = tree.get_child_optional(make_path(path));
    if (!node)
        return std::nullopt;
    auto value = node->get_value_optional<T>();
    if (!value)
        return std::nullopt;
    return *value;
}

} // namespace

std::optional<std::wstring> get_wstring(const wptree& tree, const wchar_t* path) {
    auto node = tree.get_child_optional(make_path(path));
    if (!node)
        return std::nullopt;
    return node->data();
}

std::optional<bool> get_bool(const wptree& tree, const wchar_t* path) {
    return get_optional<bool>(tree, path);
}

std::optional<std::int32_t> get_long(const wptree& tree, const wchar_t* path) {
    return get_optional<std::int32_t>(tree, path);
}

std::optional<double> get_double(const wptree& tree, const wchar_t* path) {
    return get_optional<double>(tree, path);
}

std::optional<float> get_float(const wptree& tree, const wchar_t* path) {
    return get_optional<float>(tree, path);
}

double get_amount(const wptree& tree, const wchar_t* path) {
    const wptree& node = tree.get_child(make_path(path));
    if (node.data().empty())
        return 0.0;
    return node.get_value<double>();
}

void put_bool(wptree& tree, const wchar_t* path, const bool& value) {
    tree.put(make_path(path), value ? 1 : 0);
}

void put_long(wptree& tree, const wchar_t* path, const std::int32_t& value) {
    tree.put(make_path(path), value);
}

void put_amount(wptree& tree, const wchar_t* path, const double& value) {
    // Room for the longest "%.2f" text of any double: 309 integer digits, a
    // sign, a separator of up to a few bytes and two decimals.
    char buffer[330];
    int length = std::snprintf(buffer, sizeof buffer, "%.2f", value);
    if (length < 0)
        length = 0;
    std::size_t size = std::min(static_cast<std::size_t>(length), sizeof buffer - 1);

    // The separator comes from the C runtime's locale, which may spell it with
    // more than one byte; decode it by that locale rather than byte by byte.
    std::wstring text;
    text.reserve(size);
    std::mbstate_t state{};
    for (std::size_t i = 0; i < size;) {
        auto byte = static_cast<unsigned char>(buffer[i]);
        if (byte < 0x80) {
            text.push_back(static_cast<wchar_t>(byte));
            ++i;
            continue;
        }
        wchar_t wide = 0;
        std::size_t used = std::mbrtowc(&wide, buffer + i, size - i, &state);
        if (used == 0 || used > size - i) {
            state = std::mbstate_t{};
            text.push_back(static_cast<wchar_t>(byte));
            ++i;
        } else {
            text.push_back(wide);
            i += used;
        }
    }
    tree.put(make_path(path), text);
}

void put_wstring(wptree& tree, const wchar_t* path, const std::wstring& value) {
    tree.put(make_path(path), value);
}

} // namespace ostrel

namespace ostrel::proto {

namespace {

using boost::property_tree::wptree;
using boost::property_tree::xml_parser::xml_parser_error;

// A single pass over the text along the tree reader's own grammar, so that it
// sees exactly the elements the reader would descend into. It counts the
// nesting depth and rewrites numeric character references above U+007F into
// the characters they name. Where the text stops following the grammar the
// pass stops too and leaves the rest to the reader, which fails there (no
// deeper than the pass has already checked).
class xml_prepass {
public:
    explicit xml_prepass(std::wstring_view text) : text_(text) {}

    std::wstring run() {
        if (at(0) == 0xFEFF)
            pos_ = 1;
        scan();
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

private:
    static bool is_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }
    static bool is_name_char(wchar_t c) {
        return !(c == 0 || is_space(c) || c == L'/' || c == L'>' || c == L'?');
    }
    static bool is_attribute_name_char(wchar_t c) {
        return !(c == 0 || is_space(c) || c == L'/' || c == L'<' || c == L'>' || c == L'=' || c == L'?' ||
                 c == L'!');
    }
    // The reader takes hex letters as digits in decimal references too.
    static int digit(wchar_t c) {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    }

    // The reader stops at the first zero character as at the end of the text.
    wchar_t at(std::size_t i) const { return i < text_.size() ? text_[i] : L'\0'; }
    wchar_t cur() const { return at(pos_); }

    void skip_space() {
        while (is_space(cur()))
            ++pos_;
    }
    void skip_name() {
        while (is_name_char(cur()))
            ++pos_;
    }

    bool skip_past(std::wstring_view terminator) {
        std::size_t found = text_.find(terminator, pos_);
        std::size_t zero = text_.find(L'\0', pos_);
        if (found == std::wstring_view::npos || zero < found)
            return false;
        pos_ = found + terminator.size();
        return true;
    }

    bool looking_at(std::size_t offset, std::wstring_view word) const {
        return text_.substr(std::min(text_.size(), pos_ + offset)).substr(0, word.size()) == word;
    }

    [[noreturn]] void fail(const char* message, std::size_t where) const {
        auto line = std::count(text_.begin(), text_.begin() + std::min(where, text_.size()), L'\n') + 1;
        throw xml_parser_error(message, std::string(), static_cast<unsigned long>(line));
    }

    void scan() {
        for (;;) {
            skip_space();
            wchar_t c = cur();
            if (c == 0)
                return;
            if (c != L'<') {
                if (depth_ == 0)
                    return;
                text_run(L'<');
                continue;
            }
            if (depth_ > 0 && at(pos_ + 1) == L'/') {
                pos_ += 2;
                skip_name();
                skip_space();
                if (cur() != L'>')
                    return;
                ++pos_;
                --depth_;
                continue;
            }
            ++pos_;
            if (!node())
                return;
        }
    }

    bool node() {
        switch (cur()) {
        case L'?':
            return skip_past(L"?>");
        case L'!':
            if (looking_at(1, L"--")) {
                pos_ += 3;
                return skip_past(L"-->");
            }
            if (looking_at(1, L"[CDATA[")) {
                pos_ += 8;
                return skip_past(L"]]>");
            }
            if (looking_at(1, L"DOCTYPE") && is_space(at(pos_ + 8))) {
                pos_ += 9;
                return doctype();
            }
            ++pos_;
            return skip_past(L">");
        default:
            return element();
        }
    }

    bool doctype() {
        while (cur() != L'>') {
            if (cur() == 0)
                return false;
            if (cur() == L'[') {
                ++pos_;
                for (int brackets = 1; brackets > 0; ++pos_) {
                    if (cur() == 0)
                        return false;
                    if (cur() == L'[')
                        ++brackets;
                    else if (cur() == L']')
                        --brackets;
                }
            } else {
                ++pos_;
            }
        }
        ++pos_;
        return true;
    }

    bool element() {
        std::size_t start = pos_;
        skip_name();
        if (pos_ == start)
            return false;
        if (depth_ + 1 > max_xml_depth)
            fail("elements nested too deeply", start);
        skip_space();
        while (is_attribute_name_char(cur())) {
            ++pos_;
            while (is_attribute_name_char(cur()))
                ++pos_;
            skip_space();
            if (cur() != L'=')
                return false;
            ++pos_;
            skip_space();
            wchar_t quote = cur();
            if (quote != L'"' && quote != L'\'')
                return false;
            ++pos_;
            text_run(quote);
            if (cur() != quote)
                return false;
            ++pos_;
            skip_space();
        }
        if (cur() == L'>') {
            ++pos_;
            ++depth_;
            return true;
        }
        if (cur() == L'/' && at(pos_ + 1) == L'>') {
            pos_ += 2;
            return true;
        }
        return false;
    }

    // Element text or an attribute value, up to the stop character.
    void text_run(wchar_t stop) {
        for (wchar_t c = cur(); c != 0 && c != stop; c = cur()) {
            if (c == L'&' && at(pos_ + 1) == L'#')
                reference();
            else
                ++pos_;
        }
    }

    void reference() {
        std::size_t start = pos_;
        std::size_t i = pos_ + 2;
        unsigned long base = 10;
        if (at(i) == L'x') {
            base = 16;
            ++i;
        }
        unsigned long code = 0;
        for (int d = digit(at(i)); d >= 0; d = digit(at(++i)))
            code = std::min(code * base + static_cast<unsigned long>(d), 0x110000UL);
        if (at(i) != L';' || code < 0x80) {
            // Plain ASCII and broken references stay for the reader.
            pos_ = i;
            return;
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            fail("invalid numeric character entity", start);
        out_.append(text_.substr(copied_, start - copied_));
        if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
            code -= 0x10000;
            out_.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            out_.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out_.push_back(static_cast<wchar_t>(code));
        }
        pos_ = i + 1;
        copied_ = pos_;
    }

    std::wstring_view text_;
    std::wstring out_;
    std::size_t pos_ = 0;
    std::size_t copied_ = 0;
    std::size_t depth_ = 0;
};

const boost::property_tree::xml_writer_settings<std::wstring>& compact_settings() {
    static const boost::property_tree::xml_writer_settings<std::wstring> settings(L'\0', 0, L"utf-8");
    return settings;
}

} // namespace

wptree read_xml_text(std::wstring_view text) {
    std::wstring prepared = xml_prepass(text).run();
    boost::iostreams::stream<boost::iostreams::basic_array_source<wchar_t>> stream(prepared.data(),
                                                                                   prepared.size());
    wptree tree;
    boost::property_tree::read_xml(stream, tree,
                                   boost::property_tree::xml_parser::trim_whitespace |
                                       boost::property_tree::xml_parser::no_comments);
    return tree;
}

wptree read_xml_stream(std::wistream& stream) {
    std::wstring text{std::istreambuf_iterator<wchar_t>(stream), std::istreambuf_iterator<wchar_t>()};
    if (!stream.good())
        throw xml_parser_error("read error", std::string(), 0);
    return read_xml_text(text);
}

wptree read_xml_parameter(const WCHAR_T* text, std::size_t count) {
#if defined(_WIN32)
    return read_xml_text(std::wstring_view(text, count));
#else
    return read_xml_text(ctp::from_platform(text, count));
#endif
}

std::vector<wchar_t> write_xml_text(const wptree& tree) {
    std::vector<wchar_t> text;
    {
        boost::iostreams::stream<boost::iostreams::back_insert_device<std::vector<wchar_t>>> stream(text);
        boost::property_tree::xml_parser::write_xml_element(stream, std::wstring(), tree, -1,
                                                            compact_settings());
    }
    return text;
}

std::wostream& write_xml_to_log(std::wostream& stream, const wptree& tree) {
    boost::property_tree::xml_parser::write_xml_element(stream, std::wstring(), tree, -1, compact_settings());
    return stream;
}

std::wostream& operator<<(std::wostream& stream, const xml_for_log& xml) {
    return write_xml_to_log(stream, xml.tree);
}

} // namespace ostrel::proto
