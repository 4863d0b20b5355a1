// The values at the face of the HTTP client: the request a caller builds, the
// address it goes to and the result handed back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace asio_http {

// Method codes as a request carries them; any other value is refused with an
// error result.
struct http_method {
    enum code : int { get = 0, post = 1, put = 2, head = 3 };
};

struct url {
    std::string scheme; // not interpreted
    std::string host;   // resolved, sent as "Host: ", part of the connection cache key
    std::string path;   // the request target, sent unchanged
    std::string query;  // never sent
    std::uint16_t port = 0;
};

// Three texts that the client carries without reading them.
using reserved_text_group = std::array<std::string, 3>;

// What the client reads from a request. Implementations must not change
// after construction: the client reads them again on a retry.
class http_request_interface {
public:
    virtual ~http_request_interface() = default;
    virtual int method() const = 0;
    virtual std::int32_t timeout_ms() const = 0; // read as unsigned
    virtual asio_http::url url() const = 0;
    virtual std::string reserved_text() const = 0;
    virtual reserved_text_group reserved_texts() const = 0;
    virtual std::vector<std::string> headers() const = 0; // whole lines, no line ends
    virtual std::vector<char> body() const = 0;
    virtual int reserved_value() const = 0;
};

class http_request : public http_request_interface {
public:
    http_request(int method, asio_http::url url, std::string reserved_text, int timeout_ms,
                 reserved_text_group reserved_texts, std::vector<std::string> headers, std::vector<char> body,
                 int reserved_value);

    int method() const override;
    std::int32_t timeout_ms() const override;
    asio_http::url url() const override;
    std::string reserved_text() const override;
    reserved_text_group reserved_texts() const override;
    std::vector<std::string> headers() const override;
    std::vector<char> body() const override;
    int reserved_value() const override;

private:
    int method_;
    asio_http::url url_;
    std::string reserved_text_;
    std::int32_t timeout_ms_;
    reserved_text_group reserved_texts_;
    std::vector<std::string> headers_;
    std::vector<char> body_;
    int reserved_value_;
};

struct http_request_result {
    std::shared_ptr<http_request_interface> request;
    // Status of the last status line read on the connection; 0 when none was.
    // Meaningful only when error is zero.
    std::int32_t status = 0;
    std::vector<std::string> headers; // "name: value", trailing blanks removed
    std::vector<char> body;           // chunked coding removed
    std::error_code error;            // zero on success
    double elapsed = 0;               // seconds from async_execute, queue wait and retry included
};

using completion_handler = std::function<void(http_request_result)>;

} // namespace asio_http
