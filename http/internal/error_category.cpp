/*
 * Turns error numbers into codes with readable text. Parser errors become Boost codes through
 * make_parser_error and so travel the same way as socket errors, until to_std_error converts them
 * for the caller. The two std categories hold no texts of their own and ask Boost's for name and
 * message.
 */
#include "http/internal/error_category.h"

#include <http_parser.h>

namespace asio_http::internal {

namespace {
const http_parser_category parser_category_instance;
}

const char* http_parser_category::name() const noexcept {
    return "HTTP parser error";
}

std::string http_parser_category::message(int value) const {
    // http_errno_name indexes a table without a bound check of its own.
    if (value < HPE_OK || value > HPE_INVALID_TRANSFER_ENCODING)
        return "HPE_UNKNOWN";
    // Both ends of the range pass the check, so HPE_OK gives its own name, while -1 has already
    // returned HPE_UNKNOWN.
    return http_errno_name(static_cast<http_errno>(value));
}

const char* system_category::name() const noexcept {
    return boost::system::system_category().name();
}

std::string system_category::message(int value) const {
    return boost::system::system_category().message(value);
}

const char* generic_category::name() const noexcept {
    return boost::system::generic_category().name();
}

std::string generic_category::message(int value) const {
    return boost::system::generic_category().message(value);
}

const boost::system::error_category& get_http_parser_category() {
    return parser_category_instance;
}

const std::error_category& get_system_category() {
    // Categories compare by address, so every call must return this same object; it is built on
    // the first call.
    static const system_category instance;
    return instance;
}

const std::error_category& get_generic_category() {
    static const generic_category instance;
    return instance;
}

boost::system::error_code make_parser_error(int http_errno_value) {
    return boost::system::error_code(http_errno_value, get_http_parser_category());
}

std::error_code to_std_error(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category())
        return std::error_code(error.value(), get_system_category());
    return std::error_code(error.value(), get_generic_category());
}

} // namespace asio_http::internal
