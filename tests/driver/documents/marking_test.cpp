/*
 * Checks how good_code_data::parse_marking turns the base64 text of a goods marking into a decoded
 * marking, or refuses it with an input_error. The tests build most codes with dm, from a GTIN and
 * a serial, and pass them through base64, then compare either the marking or the exact error text.
 * Markings go through printable first, so that a failure report can show bytes outside visible
 * ASCII. The last test adds a log sink, which has to be in place before the parser runs.
 */
#include "driver/documents/check.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <gtest/gtest.h>

#include "addin/errors.h"
#include "addin/log.h"
#include "tests/driver/documents/marking_codes.h"

namespace {

using ostrel::kkm::details::good_code_data;

using ostrel::test::base64;
using ostrel::test::dm;

// Expected where the base64 decoding itself fails, such as for a character outside the alphabet or
// one character over a group, whose 6 bits cannot fill a byte. The numbered refusals share the
// prefix but end in a number.
const std::string decoder_error =
    "error from_base64 marking - attempt to decode a value not in base64 char set";

// An empty error means that the call has to succeed; a marking of nullopt then means that the code
// is accepted but yields no marking. With an error set, marking is not looked at.
struct marking_case {
    const char* label;
    std::optional<std::wstring> code;
    std::optional<std::string> marking; // expected when error is empty
    std::string error;
};

// Gives "(none)" for nullopt, which keeps it apart from an empty string. Bytes 0x20 to 0x7E stay
// as they are and the others turn into a hex escape: the group separator 0x1D reads \x1d.
std::string printable(const std::optional<std::string>& bytes) {
    if (!bytes)
        return "(none)";
    std::ostringstream out;
    // The unsigned type matters: where char is signed, 0xD0 would be negative and would print as
    // ffffffd0 after the cast to int.
    for (unsigned char c : *bytes) {
        if (c >= 0x20 && c < 0x7F)
            out << c;
        else
            out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
    }
    return out.str();
}

// A GTIN of up to 14 digits is padded to 14, a longer one to 21: 99999999999999 stays as it is,
// while 100000000000000 gets six zeros in front. Literals holding a zero byte need the s suffix or
// an explicit length, as a plain pointer would end at the zero. The group separator row splits its
// literal because the hex escape would otherwise take in the digits 91EE07.
TEST(marking_code, decodes_and_refuses_as_the_register_expects) {
    using namespace std::string_literals;
    // The number in a message tells where parsing stopped: 1 empty text, 2 no second byte, 3 two
    // zero bytes with something else after them, 4 another unknown type, 11 a GTIN short of its 6
    // bytes, 21 a serial that is missing or holds a refused byte, 22 a serial under 7 bytes. The
    // example code decodes to D, M, 04 30 A7 55 97 4E and ABCdef1; the six bytes, high byte first,
    // are 4607012345678.
    const std::vector<marking_case> cases = {
        {"no MarkingCode", std::nullopt, std::nullopt, ""},
        {"empty MarkingCode", L"", std::nullopt, "error from_base64 marking - 1"},
        {"one character: byte 0 needs a second", L"A", std::nullopt, decoder_error},
        {"two characters end after the first byte", L"AA", std::nullopt, "error from_base64 marking - 2"},
        {"three zero bytes: no marking", L"AAAA", std::nullopt, ""},
        {"two zero bytes, 2 bits dropped", L"AAA", std::nullopt, ""},
        {"zero type followed by zeros", L"AAAAAAAA", std::nullopt, ""},
        {"zero type followed by a non-zero byte", L"AAAB", std::nullopt, "error from_base64 marking - 3"},
        {"zero type, one character over a group", L"AAAAA", std::nullopt, decoder_error},
        {"zero type, second byte not zero", base64("\x00\x01"s), std::nullopt,
         "error from_base64 marking - 4"},
        {"goods without marking", L"RQ0=", std::nullopt, ""},
        {"goods without marking, rest never read", L"RQ0 -_\u00e9\n", std::nullopt, ""},
        {"E not followed by CR", base64("E\x0E"), std::nullopt, "error from_base64 marking - 4"},
        {"D not followed by M", base64(dm(1, "ABCDEFG").replace(1, 1, "N")), std::nullopt,
         "error from_base64 marking - 4"},
        {"unknown type", base64("MD"), std::nullopt, "error from_base64 marking - 4"},
        {"DM and nothing more", L"RE0", std::nullopt, "error from_base64 marking - 11"},
        {"DM and five GTIN bytes", base64("DM\x01\x02\x03\x04\x05", false), std::nullopt,
         "error from_base64 marking - 11"},
        {"DM, GTIN, no serial", base64(dm(4607012345678, ""), false), std::nullopt,
         "error from_base64 marking - 21"},
        {"serial starting with a zero byte", base64(dm(4607012345678, "\0ABCDEFG"s)), std::nullopt,
         "error from_base64 marking - 21"},
        {"serial of 5 bytes after trimming", base64(dm(4607012345678, "ABCDE  ")), std::nullopt,
         "error from_base64 marking - 22"},
        {"serial of 6 bytes", base64(dm(4607012345678, "ABCDEF"), false), std::nullopt,
         "error from_base64 marking - 22"},
        {"the example code", L"RE0EMKdVl05BQkNkZWYx", "04607012345678ABCdef1", ""},
        {"GTIN of 15 digits padded to 21", L"RE1wSIYN33lYWVoxMjM0", "000000123456789012345XYZ1234", ""},
        {"padding ends the data", L"RE0EMKdVl05BQkNkZWYxMg==", "04607012345678ABCdef12", ""},
        {"one \"=\" short of the padding", L"RE0EMKdVl05BQkNkZWYxMg=", "04607012345678ABCdef12", ""},
        {"the same without padding", L"RE0EMKdVl05BQkNkZWYxMg", "04607012345678ABCdef12", ""},
        {"padding after one character over a group", L"RE0EMKdVl05BQkNkZWYxM==", std::nullopt, decoder_error},
        {"padding after the first byte", L"AA==", std::nullopt, "error from_base64 marking - 2"},
        {"padding alone", L"==", std::nullopt, decoder_error},
        {"two zero bytes padded", L"AAA=", std::nullopt, ""},
        {"one character over a group in the serial", L"RE0EMKdVl05BQkNkZWYxM", std::nullopt, decoder_error},
        {"\"=\" inside counts as zero bits", L"RE0=======BBQkNkZWYx", "00000000000000ABCdef1", ""},
        {"GTIN 0", base64(dm(0, "ABCDEFG")), "00000000000000ABCDEFG", ""},
        {"largest GTIN of 14 digits", base64(dm(99999999999999, "ABCDEFG")), "99999999999999ABCDEFG", ""},
        {"smallest GTIN of 15 digits", base64(dm(100000000000000, "ABCDEFG")), "000000100000000000000ABCDEFG",
         ""},
        {"largest GTIN", base64(dm(0xFFFFFFFFFFFF, "ABCDEFG")), "000000281474976710655ABCDEFG", ""},
        {"seven blanks pass unchanged", base64(dm(4607012345678, "       ")), "04607012345678       ", ""},
        {"trailing white space cut", base64(dm(4607012345678, "ABCDEFG \t\r\n\v"), false),
         "04607012345678ABCDEFG", ""},
        {"form feed is not cut", base64(dm(4607012345678, "ABCDEF\f")), "04607012345678ABCDEF\f", ""},
        // Not cut, the zero bytes make 7 and the serial is refused for holding them.
        {"zero bytes are not cut", base64(dm(4607012345678, "ABCDE\0\0"s)), std::nullopt,
         "error from_base64 marking - 21"},
        {"zero byte inside the serial", base64(dm(4607012345678, "ABC\0DEFG"s)), std::nullopt,
         "error from_base64 marking - 21"},
        {"zero byte in a serial too short", base64(dm(4607012345678, "ABC\0"s)), std::nullopt,
         "error from_base64 marking - 22"},
        {"group separator kept",
         base64(dm(4607012345678, "ABC\x1D"
                                  "91EE07")),
         "04607012345678ABC\x1D"
         "91EE07",
         ""},
        {"blank inside a DM code", L"RE0E MKdVl05BQkNkZWYx", std::nullopt, decoder_error},
        {"line break inside a DM code", L"RE0EMKdVl05B\nQkNkZWYx", std::nullopt, decoder_error},
        {"URL-safe alphabet refused", L"RE0EMKdVl05BQkNk-_Yx", std::nullopt, decoder_error},
        {"non-ASCII character refused", L"RE0EMKdVl05BQkNk\u0416WYx", std::nullopt, decoder_error},
        {"zero character refused", std::wstring(L"RE0EMKdVl05B\0kNkZWYx", 20), std::nullopt, decoder_error},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error.empty()) {
            // Starts as nullopt and is set inside the macro, so the comparison still runs after an
            // unexpected exception.
            std::optional<std::string> result;
            EXPECT_NO_THROW(result = good_code_data::parse_marking(c.code));
            EXPECT_EQ(printable(result), printable(c.marking));
        } else {
            try {
                const auto result = good_code_data::parse_marking(c.code);
                ADD_FAILURE() << "no error, result " << printable(result);
            } catch (const ostrel::input_error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
}

// The serial goes into a request declared UTF-8: bytes that do not form
// UTF-8 would leave the register a request it cannot read.
TEST(marking_code, serial_that_is_not_utf8_is_refused) {
    // Each serial follows the same valid GTIN, so only its own bytes decide. E0 9F BF would spell
    // U+07FF in three bytes where two suffice, and F4 90 80 80 would be U+110000, past the last
    // code point. ED 9F BF and EE 80 80 are U+D7FF and U+E000, the neighbours of the surrogates.
    // The letters XYZW are no hex digits, so they end the escape before them.
    const struct {
        const char* what;
        std::string serial;
        bool accepted;
    } rows[] = {
        {"0xFF", "ABCDEFG\xFF", false},
        {"0xFE", "ABC\xFEXYZW", false},
        {"overlong C0 80", "ABC\xC0\x80XYZW", false},
        {"overlong C1 BF", "ABC\xC1\xBFXYZW", false},
        {"overlong three bytes", "ABC\xE0\x9F\xBFXYZW", false},
        {"overlong four bytes", "ABC\xF0\x8F\xBF\xBFXYZW", false},
        {"lone E9", "ABC\xE9XYZW", false},
        {"lone continuation byte", "ABC\x80XYZW", false},
        {"two-byte sequence cut at the end", "ABCDEFG\xD0", false},
        {"three-byte sequence cut at the end", "ABCDEFG\xE2\x82", false},
        {"four-byte sequence cut before ASCII", "ABC\xF0\x9F\x98XYZW", false},
        {"surrogate ED A0 80", "ABC\xED\xA0\x80XYZW", false},
        {"surrogate ED BF BF", "ABC\xED\xBF\xBFXYZW", false},
        {"above U+10FFFF", "ABC\xF4\x90\x80\x80XYZW", false},
        {"lead byte F5", "ABC\xF5\x80\x80\x80XYZW", false},
        {"five-byte form", "ABC\xF8\x88\x80\x80\x80XYZW", false},
        {"too short is judged first", "AB\xFF", false},
        {"two-byte sequence", "ABC\xD0\x96XYZW", true},
        {"smallest two-byte sequence", "ABC\xC2\x80XYZW", true},
        {"three-byte sequence", "ABC\xE2\x82\xACXYZW", true},
        {"last before the surrogates", "ABC\xED\x9F\xBFXYZW", true},
        {"first after the surrogates", "ABC\xEE\x80\x80XYZW", true},
        {"four-byte sequence", "ABC\xF0\x9F\x98\x80XYZW", true},
        {"U+10FFFF", "ABC\xF4\x8F\xBF\xBFXYZW", true},
        {"control bytes", "ABC\x01\x1D\x1E\x7FXYZW", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::wstring code = base64(dm(4607012345678, r.serial));
        if (r.accepted) {
            EXPECT_EQ(printable(good_code_data::parse_marking(code)), printable("04607012345678" + r.serial));
            continue;
        }
        try {
            const auto result = good_code_data::parse_marking(code);
            ADD_FAILURE() << "no error, result " << printable(result);
        } catch (const ostrel::input_error& e) {
            // Length is judged before content: the row with AB and 0xFF has 3 bytes and gets 22,
            // although it is not UTF-8 either.
            EXPECT_STREQ(e.what(), r.serial.size() < 7 ? "error from_base64 marking - 22"
                                                       : "error from_base64 marking - 21");
        }
    }
}

TEST(marking_code, padded_codes_give_the_serial_unchanged) {
    // The code is 8 bytes and the serial: 7, 8 and 9 bytes need no "=", "==" and "=".
    for (const std::string serial : {"ABCdef1", "ABCdef12", "ABC\x1DWXYZ1"}) {
        SCOPED_TRACE(serial);
        // The 7-byte serial gives the same code on both turns, as its 15 bytes fill 20 characters
        // exactly.
        for (const bool pad : {true, false}) {
            const std::wstring code = base64(dm(4607012345678, serial), pad);
            EXPECT_EQ(printable(good_code_data::parse_marking(code)), printable("04607012345678" + serial))
                << std::string(code.begin(), code.end());
        }
    }
}

TEST(marking_code, error_message_carries_the_number) {
    try {
        good_code_data::throw_marking_error(22);
        FAIL();
    } catch (const ostrel::input_error& e) {
        EXPECT_STREQ(e.what(), "error from_base64 marking - 22");
    }
}

// Collects the records of the logging core while it lives.
class log_capture {
public:
    // The sink joins the core last, once stream and formatter are set. stream_ already exists
    // here, because member initialisers run before the constructor body.
    log_capture() {
        namespace expr = boost::log::expressions;
        sink_ = boost::make_shared<sink_t>();
        sink_->locked_backend()->add_stream(stream_);
        sink_->set_formatter(expr::stream << expr::attr<severity_level>("Severity") << L" "
                                          << expr::wmessage);
        boost::log::core::get()->add_sink(sink_);
    }
    // The core shares ownership of the sink and would go on feeding it the records of later tests
    // if it stayed registered.
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }

    std::wstring text() {
        sink_->flush();
        return stream_->str();
    }

private:
    using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::wtext_ostream_backend>;
    boost::shared_ptr<sink_t> sink_;
    boost::shared_ptr<std::wostringstream> stream_ = boost::make_shared<std::wostringstream>();
};

TEST(marking_code, goods_without_marking_are_logged) {
    log_capture log;
    EXPECT_EQ(good_code_data::parse_marking(std::wstring(L"RQ0=")), std::nullopt);
    // Comparing the whole text makes a second record fail the test as surely as a missing one. The
    // backend adds the line break at the end of the record.
    EXPECT_EQ(log.text(),
              L"1 function: ostrel::kkm::details::good_code_data::parse_marking \"товар без маркировки\"\n");
}

} // namespace
