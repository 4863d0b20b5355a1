/*
 * Checks how the error categories name and describe themselves and how boost error codes become
 * std::error_code values. The first test compares names and messages one by one. The second runs a
 * table of codes through to_std_error and checks value, category and truth of each result, then
 * the text of one converted parser error.
 */
#include "http/internal/error_category.h"

#include <gtest/gtest.h>
#include <http_parser.h>

#include <boost/asio/error.hpp>

#include "tests/support/platform.h"

namespace asio_http::internal {
namespace {

TEST(error_category, names_and_messages) {
    EXPECT_STREQ(get_http_parser_category().name(), "HTTP parser error");
    EXPECT_STREQ(get_system_category().name(), "system");
    EXPECT_STREQ(get_generic_category().name(), "generic");

    EXPECT_EQ(make_parser_error(HPE_OK).message(), "HPE_OK");
    EXPECT_EQ(make_parser_error(HPE_INVALID_EOF_STATE).message(), "HPE_INVALID_EOF_STATE");
    EXPECT_EQ(make_parser_error(HPE_HEADER_OVERFLOW).message(), "HPE_HEADER_OVERFLOW");
    EXPECT_EQ(make_parser_error(HPE_INVALID_TRANSFER_ENCODING).message(), "HPE_INVALID_TRANSFER_ENCODING");
    // Numbers outside the parser's enumeration, one below it and one above, must still give a
    // text.
    EXPECT_EQ(make_parser_error(-1).message(), "HPE_UNKNOWN");
    EXPECT_EQ(make_parser_error(127).message(), "HPE_UNKNOWN");

    EXPECT_EQ(get_system_category().message(boost::asio::error::connection_reset),
              boost::system::system_category().message(boost::asio::error::connection_reset));
    EXPECT_EQ(get_generic_category().message(EINVAL), boost::system::generic_category().message(EINVAL));
}

TEST(error_category, hand_over_keeps_the_value_and_picks_the_category) {
    const struct {
        const char* name;
        boost::system::error_code internal;
        // A std::error_category cannot be copied, so each row refers to the very object the result
        // has to use.
        const std::error_category& expected;
    } cases[] = {
        {"success", boost::system::error_code(), get_system_category()},
        {"time-out", boost::asio::error::timed_out, get_system_category()},
        {"reset", boost::asio::error::connection_reset, get_system_category()},
        {"refused", boost::asio::error::connection_refused, get_system_category()},
        {"parser", make_parser_error(HPE_INVALID_CONSTANT), get_generic_category()},
        {"premature end", make_parser_error(HPE_INVALID_EOF_STATE), get_generic_category()},
        {"generic", boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
         get_generic_category()},
        {"asio misc", boost::asio::error::eof, get_generic_category()},
        {"resolver", boost::asio::error::host_not_found,
         ostrel::test::platform::resolver_errors_are_system_errors ? get_system_category()
                                                                   : get_generic_category()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::error_code handed = to_std_error(c.internal);
        EXPECT_EQ(handed.value(), c.internal.value());
        // Standard categories are equal only if they are the same object, hence the comparison of
        // addresses: a second category also named "system" would fail here.
        EXPECT_EQ(&handed.category(), &c.expected);
        EXPECT_EQ(static_cast<bool>(handed), static_cast<bool>(c.internal));
    }
    // Only the number survives the conversion. The generic category reads it as an errno value, so
    // the parser's own name for the error is gone from the message.
    EXPECT_EQ(to_std_error(make_parser_error(HPE_INVALID_CONSTANT)).message(),
              boost::system::generic_category().message(HPE_INVALID_CONSTANT));
}

} // namespace
} // namespace asio_http::internal
