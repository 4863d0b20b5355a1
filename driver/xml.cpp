#include "driver/xml.h"

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <istream>
#include <iterator>
#include <locale>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <type_traits>

#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/stream_translator.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "addin/records.h"

namespace ostrel {

namespace {

using boost::property_tree::wptree;

wptree::path_type make_path(const wchar_t* path) {
    return wptree::path_type(std::wstring(path), L'.');
}

const wptree& empty_tree() {
    static const wptree empty;
    return empty;
}

// The order of basic_string::compare, inline: names are short and mostly
// differ in their first character.
template <class Ch>
int compare_names(const std::basic_string<Ch>& key, std::basic_string_view<Ch> name) {
    const std::size_t common = std::min(key.size(), name.size());
    for (std::size_t i = 0; i < common; ++i)
        if (key[i] != name[i])
            return std::char_traits<Ch>::lt(key[i], name[i]) ? -1 : 1;
    return key.size() == name.size() ? 0 : key.size() < name.size() ? -1 : 1;
}

// The child that the tree's find picks among children of one name: the first
// in key order. A scan of the key order needs no key string to be made.
template <class Tree>
const Tree* find_child(const Tree& tree, std::basic_string_view<typename Tree::key_type::value_type> name) {
    for (auto it = tree.ordered_begin(), end = tree.not_found(); it != end; ++it) {
        const int order = compare_names(it->first, name);
        if (order == 0)
            return &it->second;
        if (order > 0)
            return nullptr;
    }
    return nullptr;
}

// The node that wptree::put writes to: the first child of each name where
// there is one, a new last child where there is none. Null for a path ending
// in a dot, where the tree's put and its lookup part ways.
wptree* put_target(wptree& tree, const wchar_t* path) {
    std::wstring_view rest(path);
    if (!rest.empty() && rest.back() == L'.')
        return nullptr;
    wptree* node = &tree;
    while (!rest.empty()) {
        const std::size_t dot = rest.find(L'.');
        const std::wstring_view name = rest.substr(0, dot);
        if (const wptree* found = find_child(*node, name))
            node = const_cast<wptree*>(found);
        else
            node = &node->push_back(wptree::value_type(std::wstring(name), empty_tree()))->second;
        rest = dot == std::wstring_view::npos ? std::wstring_view() : rest.substr(dot + 1);
    }
    return node;
}

// Characters stored elsewhere, read in place.
class view_buffer : public std::wstreambuf {
public:
    void view(const std::wstring& text) {
        wchar_t* begin = const_cast<wchar_t*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// The translator makes and imbues a string stream per value, which costs many
// times the conversion; this stream is put back into a fresh one's state.
class value_stream {
public:
    value_stream() : stream_(&buffer_) {}

    std::wistream& reset(const std::wstring& text) {
        if (!(stream_.getloc() == std::locale::classic()))
            stream_.imbue(std::locale::classic());
        stream_.clear();
        stream_.flags(std::ios_base::skipws | std::ios_base::dec);
        stream_.width(0);
        stream_.precision(6);
        buffer_.view(text);
        return stream_;
    }

private:
    view_buffer buffer_;
    std::wistream stream_;
};

// The shared stream while no other thread converts, else one of its own.
class borrowed_stream {
public:
    explicit borrowed_stream(const std::wstring& text) : lock_(mutex(), std::try_to_lock) {
        value_stream& source = lock_.owns_lock() ? shared() : own_.emplace();
        stream_ = &source.reset(text);
    }

    std::wistream& get() { return *stream_; }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static value_stream& shared() {
        static value_stream instance;
        return instance;
    }

    std::unique_lock<std::mutex> lock_;
    std::optional<value_stream> own_;
    std::wistream* stream_ = nullptr;
};

// The value of text that the classic locale's stream reads as the plain
// number it spells: an optional minus, digits and (for a fraction) one point.
// Anything else (a plus sign, white space, an exponent) is left to the stream.
template <class T>
std::optional<T> plain_number(const std::wstring& text) {
    if constexpr (std::is_same_v<T, bool>) {
        if (text.size() == 1 && (text[0] == L'0' || text[0] == L'1'))
            return text[0] == L'1';
        return std::nullopt;
    } else {
        char digits[64];
        if (text.empty() || text.size() > sizeof digits)
            return std::nullopt;
        bool digit = false;
        bool point = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            if (c >= L'0' && c <= L'9')
                digit = true;
            else if (c == L'.' && std::is_floating_point_v<T> && !point)
                point = true;
            else if (c != L'-' || i != 0)
                return std::nullopt;
            digits[i] = static_cast<char>(c);
        }
        if (!digit)
            return std::nullopt;
        T value{};
        const auto [end, error] = std::from_chars(digits, digits + text.size(), value);
        if (error != std::errc() || end != digits + text.size())
            return std::nullopt;
        return value;
    }
}

template <class T>
std::optional<T> get_optional(const wptree& tree, const wchar_t* path) {
    const wptree* node = find_node(tree, path);
    if (node == nullptr)
        return std::nullopt;
    return convert_text<T>(node->data());
}

} // namespace

const wptree* find_node(const wptree& tree, const wchar_t* path) {
    const wptree* node = &tree;
    std::wstring_view rest(path);
    while (!rest.empty()) {
        const std::size_t dot = rest.find(L'.');
        node = find_child(*node, rest.substr(0, dot));
        if (node == nullptr)
            return nullptr;
        rest = dot == std::wstring_view::npos ? std::wstring_view() : rest.substr(dot + 1);
    }
    return node;
}

template <class T>
std::optional<T> convert_text(const std::wstring& text) {
    // The stream's own reading of a plain number, when it is bound to give the
    // same: the classic locale, and for fractions rounding to nearest, where
    // from_chars and strtod agree on every digit.
    if (!std::is_floating_point_v<T> || std::fegetround() == FE_TONEAREST)
        if (const auto value = plain_number<T>(text))
            return value;
    borrowed_stream borrowed(text);
    std::wistream& stream = borrowed.get();
    T value{};
    boost::property_tree::customize_stream<wchar_t, std::char_traits<wchar_t>, T>::extract(stream, value);
    if (stream.fail() || stream.bad() || stream.get() != std::char_traits<wchar_t>::eof())
        return std::nullopt;
    return value;
}

template std::optional<bool> convert_text<bool>(const std::wstring&);
template std::optional<std::int32_t> convert_text<std::int32_t>(const std::wstring&);
template std::optional<unsigned int> convert_text<unsigned int>(const std::wstring&);
template std::optional<double> convert_text<double>(const std::wstring&);
template std::optional<float> convert_text<float>(const std::wstring&);

std::optional<std::wstring> get_wstring(const wptree& tree, const wchar_t* path) {
    const wptree* node = find_node(tree, path);
    if (node == nullptr)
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
    if (const wptree* found = find_node(tree, path)) {
        if (found->data().empty())
            return 0.0;
        if (const auto value = convert_text<double>(found->data()))
            return *value;
    }
    // Missing or not a number: the tree's own get raises what it raises.
    const wptree& node = tree.get_child(make_path(path));
    if (node.data().empty())
        return 0.0;
    return node.get_value<double>(classic_translator<double>());
}

void put_bool(wptree& tree, const wchar_t* path, const bool& value) {
    put_long(tree, path, value ? 1 : 0);
}

void put_long(wptree& tree, const wchar_t* path, const std::int32_t& value) {
    wptree* node = put_target(tree, path);
    if (node == nullptr) {
        tree.put(make_path(path), value, classic_translator<std::int32_t>());
        return;
    }
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    node->data().assign(digits, end);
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
    if (wptree* node = put_target(tree, path))
        node->data() = std::move(text);
    else
        tree.put(make_path(path), text);
}

void put_wstring(wptree& tree, const wchar_t* path, const std::wstring& value) {
    if (wptree* node = put_target(tree, path))
        node->data() = value;
    else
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
    // The reader stops at the first zero character as at the end of the
    // text; nothing after it needs looking at.
    explicit xml_prepass(std::wstring_view text) : whole_(text), text_(text.substr(0, text.find(L'\0'))) {}

    std::wstring run() {
        // Room for the terminator that the reader adds.
        out_.reserve(whole_.size() + 1);
        if (at(0) == 0xFEFF)
            pos_ = 1;
        scan();
        out_.append(whole_.substr(copied_));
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
        if (found == std::wstring_view::npos)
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
            // The reader looks for the end after the question mark, so "<?>"
            // ends nothing.
            ++pos_;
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
        // The reader reads a reference without digits as zero too. A zero
        // character would cut every text made from this one, the register's
        // request among them.
        if (at(i) == L';' && code == 0)
            fail("invalid numeric character entity", start);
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

    std::wstring_view whole_;
    std::wstring_view text_;
    std::wstring out_;
    std::size_t pos_ = 0;
    std::size_t copied_ = 0;
    std::size_t depth_ = 0;
};

namespace rapidxml = boost::property_tree::detail::rapidxml;

// New children of one document, each copied from an empty child of its name
// made once: the tree reader pays a temporary pair and two copies per child.
class child_maker {
public:
    wptree& append(wptree& parent, const wchar_t* name) {
        const std::wstring_view wanted(name);
        // Siblings tend to repeat the names of the ones before them in order.
        if (next_ < count_ && made_[next_]->first == wanted)
            return parent.push_back(*made_[next_++])->second;
        for (std::size_t i = 0; i < count_; ++i) {
            if (made_[i]->first == wanted) {
                next_ = i + 1;
                return parent.push_back(*made_[i])->second;
            }
        }
        if (count_ == limit)
            return parent.push_back(wptree::value_type(std::wstring(wanted), empty_tree()))->second;
        made_[count_].emplace(std::wstring(wanted), wptree());
        next_ = ++count_;
        return parent.push_back(*made_[count_ - 1])->second;
    }

    wptree& append_attributes(wptree& element) {
        static const wptree::value_type attributes(boost::property_tree::xml_parser::xmlattr<std::wstring>(),
                                                   wptree());
        return element.push_back(attributes)->second;
    }

private:
    static constexpr std::size_t limit = 64;
    std::optional<wptree::value_type> made_[limit];
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// What the tree reader makes of a parsed node: whitespace trimmed, comments
// dropped.
void add_node(const rapidxml::xml_node<wchar_t>* node, wptree& parent, child_maker& children) {
    switch (node->type()) {
    case rapidxml::node_element: {
        wptree& element = children.append(parent, node->name());
        if (node->first_attribute()) {
            wptree& attributes = children.append_attributes(element);
            for (auto* attribute = node->first_attribute(); attribute;
                 attribute = attribute->next_attribute())
                children.append(attributes, attribute->name())
                    .data()
                    .assign(attribute->value(), attribute->value_size());
        }
        for (auto* child = node->first_node(); child; child = child->next_sibling())
            add_node(child, element, children);
        break;
    }
    case rapidxml::node_data:
    case rapidxml::node_cdata:
        parent.data().append(node->value(), node->value_size());
        break;
    default:
        break;
    }
}

// Gathers what is written and hands it to the stream in runs: the tree
// writer makes a stream call for every character it writes.
template <class Ch>
class stream_sink {
public:
    explicit stream_sink(std::basic_ostream<Ch>& stream) : stream_(stream) {}

    void put(Ch c) {
        if (used_ == size)
            flush();
        buffer_[used_++] = c;
    }
    void put(const Ch* text, std::size_t count) {
        if (count > size - used_) {
            flush();
            if (count >= size) {
                stream_.write(text, static_cast<std::streamsize>(count));
                return;
            }
        }
        std::copy(text, text + count, buffer_ + used_);
        used_ += count;
    }
    void flush() {
        if (used_ > 0)
            stream_.write(buffer_, static_cast<std::streamsize>(used_));
        used_ = 0;
    }

private:
    static constexpr std::size_t size = 1024;
    std::basic_ostream<Ch>& stream_;
    Ch buffer_[size];
    std::size_t used_ = 0;
};

template <class Ch>
class vector_sink {
public:
    explicit vector_sink(std::vector<Ch>& text) : text_(text) {}

    void put(Ch c) { text_.push_back(c); }
    void put(const Ch* text, std::size_t count) { text_.insert(text_.end(), text, text + count); }
    void flush() {}

private:
    std::vector<Ch>& text_;
};

// boost::property_tree::xml_parser::write_xml_element with an indent count
// of 0, character for character.
template <class Tree, class Sink>
class compact_writer {
public:
    using string_type = typename Tree::key_type;
    using char_type = typename string_type::value_type;

    explicit compact_writer(Sink& sink) : sink_(sink) {}

    void element(const string_type& key, const Tree& tree, int indent) {
        bool attributes_only = tree.data().empty();
        for (const auto& child : tree) {
            if (child.first != attributes_key) {
                attributes_only = false;
                break;
            }
        }

        if (tree.data().empty() && tree.empty()) {
            if (indent >= 0) {
                put('<');
                put(key);
                put("/>");
            }
            return;
        }

        if (indent >= 0) {
            put('<');
            put(key);
            if (const Tree* attributes = find_child(tree, attributes_name)) {
                for (const auto& [name, value] : *attributes) {
                    put(' ');
                    put(name);
                    put("=\"");
                    encoded(value.data());
                    put('"');
                }
            }
            put(attributes_only ? "/>" : ">");
        }

        if (!tree.data().empty())
            encoded(tree.data());

        for (const auto& [name, child] : tree) {
            if (name == attributes_key)
                continue;
            if (name == comment_key) {
                put("<!--");
                put(child.data());
                put("-->");
            } else if (name == text_key) {
                encoded(child.data());
            } else {
                element(name, child, indent + 1);
            }
        }

        if (indent >= 0 && !attributes_only) {
            put("</");
            put(key);
            put('>');
        }
    }

private:
    void put(char c) { sink_.put(static_cast<char_type>(c)); }
    void put(const char* ascii) {
        for (; *ascii != '\0'; ++ascii)
            put(*ascii);
    }
    void put(const string_type& text) { sink_.put(text.data(), text.size()); }

    const string_type& attributes_key = boost::property_tree::xml_parser::xmlattr<string_type>();
    const string_type& comment_key = boost::property_tree::xml_parser::xmlcomment<string_type>();
    const string_type& text_key = boost::property_tree::xml_parser::xmltext<string_type>();
    const std::basic_string_view<char_type> attributes_name{attributes_key};

    // boost::property_tree::xml_parser::encode_char_entities
    void encoded(const string_type& text) {
        if (text.empty())
            return;
        if (text.find_first_not_of(char_type(' ')) == string_type::npos) {
            put("&#32;");
            for (std::size_t i = 1; i < text.size(); ++i)
                put(' ');
            return;
        }
        const char_type* run = text.data();
        const char_type* const end = text.data() + text.size();
        for (const char_type* at = run; at != end; ++at) {
            const char* entity = nullptr;
            switch (*at) {
            case char_type('<'):
                entity = "&lt;";
                break;
            case char_type('>'):
                entity = "&gt;";
                break;
            case char_type('&'):
                entity = "&amp;";
                break;
            case char_type('"'):
                entity = "&quot;";
                break;
            case char_type('\''):
                entity = "&apos;";
                break;
            default:
                continue;
            }
            sink_.put(run, static_cast<std::size_t>(at - run));
            put(entity);
            run = at + 1;
        }
        sink_.put(run, static_cast<std::size_t>(end - run));
    }

    Sink& sink_;
};

} // namespace

wptree read_xml_text(std::wstring_view text) {
    // Parsed in place, as the tree reader parses its copy of the text.
    std::wstring prepared = xml_prepass(text).run();
    prepared.push_back(L'\0');
    wptree tree;
    try {
        rapidxml::xml_document<wchar_t> document;
        document.parse<rapidxml::parse_normalize_whitespace | rapidxml::parse_trim_whitespace>(
            prepared.data());
        child_maker children;
        for (auto* child = document.first_node(); child; child = child->next_sibling())
            add_node(child, tree, children);
    } catch (const rapidxml::parse_error& e) {
        const auto line = std::count(prepared.data(), e.where<wchar_t>(), L'\n') + 1;
        throw xml_parser_error(e.what(), std::string(), static_cast<unsigned long>(line));
    }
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
    vector_sink<wchar_t> sink(text);
    compact_writer<wptree, vector_sink<wchar_t>>(sink).element(std::wstring(), tree, -1);
    return text;
}

std::wostream& write_xml_to_log(std::wostream& stream, const wptree& tree) {
    stream_sink<wchar_t> sink(stream);
    compact_writer<wptree, stream_sink<wchar_t>>(sink).element(std::wstring(), tree, -1);
    sink.flush();
    return stream;
}

void write_xml_document(std::ostream& stream, const boost::property_tree::ptree& tree) {
    stream_sink<char> sink(stream);
    static constexpr char declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    sink.put(declaration, sizeof declaration - 1);
    compact_writer<boost::property_tree::ptree, stream_sink<char>>(sink).element(std::string(), tree, -1);
    sink.flush();
    if (!stream)
        throw xml_parser_error("write error", std::string(), 0);
}

std::wostream& operator<<(std::wostream& stream, const xml_for_log& xml) {
    return write_xml_to_log(stream, xml.tree);
}

} // namespace ostrel::proto
