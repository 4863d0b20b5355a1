// Error categories of the client. Inside, every error is a Boost error code;
// the caller receives a std::error_code by the hand-over rule of to_std_error.
#pragma once

#include <boost/system/error_code.hpp>

#include <system_error>

namespace asio_http::internal {

// Values are http-parser's http_errno numbers.
class http_parser_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

class system_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

class generic_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category& get_http_parser_category();
const std::error_category& get_system_category();
const std::error_category& get_generic_category();

boost::system::error_code make_parser_error(int http_errno_value);

// Keeps the value; Boost's system category becomes the client's system
// category, every other category (parser, generic, Asio's own) the generic one.
std::error_code to_std_error(const boost::system::error_code& error);

} // namespace asio_http::internal
