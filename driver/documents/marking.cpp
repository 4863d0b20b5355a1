#include "driver/documents/check.h"

#include <cstdint>
#include <iomanip>
#include <string>

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>

#include "addin/errors.h"
#include "addin/log.h"
#include "addin/text.h"

namespace ostrel::kkm::details {

namespace {

namespace iterators = boost::archive::iterators;

// The bytes of Base64 text, one at a time on demand. One or two "=" that end
// the text are padding: they end the data and give no byte. Anywhere else "="
// is taken as zero bits. Characters past the last byte asked for are never
// looked at: a code of goods without marking may carry anything after its type.
class base64_bytes {
public:
    explicit base64_bytes(const std::string& text) : next_(text.begin()), end_(data_end(text)) {}

    // Every character has been read; the 2 or 4 bits left over do not count.
    bool at_end() const { return next_ == end_; }

    // Throws dataflow_exception for a character outside the alphabet, and for a
    // byte that still needs bits once every character has been read.
    std::uint8_t read() {
        while (bit_count_ < 8) {
            if (next_ == end_)
                throw iterators::dataflow_exception(iterators::dataflow_exception::invalid_base64_character);
            bits_ = (bits_ << 6) | (static_cast<unsigned char>(*next_) & 0x3Fu);
            ++next_;
            bit_count_ += 6;
        }
        bit_count_ -= 8;
        const auto byte = static_cast<std::uint8_t>(bits_ >> bit_count_);
        bits_ &= (1u << bit_count_) - 1u;
        return byte;
    }

private:
    using sextets = iterators::binary_from_base64<std::string::const_iterator>;

    static std::string::const_iterator data_end(const std::string& text) {
        auto end = text.end();
        for (int padding = 0; padding < 2 && end != text.begin() && *(end - 1) == '='; ++padding)
            --end;
        return end;
    }

    sextets next_;
    sextets end_;
    unsigned bits_ = 0;
    int bit_count_ = 0;
};

const char marking_error_prefix[] = "error from_base64 marking - ";

std::string format_gtin(std::uint64_t gtin) {
    std::string digits = std::to_string(gtin);
    const std::size_t width = gtin < 100000000000000ull ? 14 : 21;
    digits.insert(0, width - digits.size(), '0');
    return digits;
}

} // namespace

void good_code_data::throw_marking_error(int number) {
    throw input_error(marking_error_prefix + std::to_string(number));
}

std::optional<std::string> good_code_data::parse_marking(const std::optional<std::wstring>& code) {
    if (!code)
        return std::nullopt;
    const std::string text = ostrel::text::to_utf8(*code);
    if (text.empty())
        throw_marking_error(1);

    try {
        base64_bytes bytes(text);
        const std::uint8_t type_high = bytes.read();
        if (bytes.at_end())
            throw_marking_error(2);
        const std::uint8_t type_low = bytes.read();

        switch (type_high) {
        case 0x00:
            if (type_low != 0x00)
                throw_marking_error(4);
            while (!bytes.at_end()) {
                if (bytes.read() != 0x00)
                    throw_marking_error(3);
            }
            return std::nullopt;
        case 0x45: // "E" CR: goods without marking
            if (type_low != 0x0D)
                throw_marking_error(4);
            OSTREL_LOG(debug) << L"function: " << L"ostrel::kkm::details::good_code_data::parse_marking"
                              << L" " << std::quoted(L"товар без маркировки");
            return std::nullopt;
        case 0x44: // "DM": marked goods
            if (type_low != 0x4D)
                throw_marking_error(4);
            break;
        default:
            throw_marking_error(4);
        }

        std::uint64_t gtin = 0;
        for (int i = 0; i < 6; ++i) {
            if (bytes.at_end())
                throw_marking_error(11);
            gtin = (gtin << 8) | bytes.read();
        }

        std::string serial;
        while (!bytes.at_end())
            serial.push_back(static_cast<char>(bytes.read()));
        if (serial.empty() || serial.front() == '\0')
            throw_marking_error(21);
        // A serial made only of white space is left whole and judged by its length.
        const auto last = serial.find_last_not_of(" \t\r\v\n");
        if (last != std::string::npos)
            serial.erase(last + 1);
        if (serial.size() < 7)
            throw_marking_error(22);
        // A zero byte cannot be written in the register's XML, not even as a
        // character reference, and bytes that are not UTF-8 make a request it
        // cannot read; the marking would not match the goods anyway.
        if (serial.find('\0') != std::string::npos || !ostrel::text::is_utf8(serial))
            throw_marking_error(21);

        return format_gtin(gtin) + serial;
    } catch (const iterators::dataflow_exception& e) {
        throw input_error(marking_error_prefix + std::string(e.what()));
    }
}

} // namespace ostrel::kkm::details
