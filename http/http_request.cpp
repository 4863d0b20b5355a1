/*
 * Holds the values of one request, stored once by the constructor without any checks. The getters
 * are const and return copies, so changing a returned value never alters the request and repeated
 * reads agree.
 */
#include "http/http_request.h"

#include <utility>

namespace asio_http {

http_request::http_request(int method, asio_http::url url, std::string reserved_text, int timeout_ms,
                           reserved_text_group reserved_texts, std::vector<std::string> headers,
                           std::vector<char> body, int reserved_value)
    : method_(method), url_(std::move(url)), reserved_text_(std::move(reserved_text)),
      timeout_ms_(timeout_ms), reserved_texts_(std::move(reserved_texts)), headers_(std::move(headers)),
      body_(std::move(body)), reserved_value_(reserved_value) {}

int http_request::method() const {
    return method_;
}
// A negative timeout is returned as it was given; read as unsigned, -1 becomes 4294967295.
std::int32_t http_request::timeout_ms() const {
    return timeout_ms_;
}
asio_http::url http_request::url() const {
    return url_;
}
std::string http_request::reserved_text() const {
    return reserved_text_;
}
reserved_text_group http_request::reserved_texts() const {
    return reserved_texts_;
}
std::vector<std::string> http_request::headers() const {
    return headers_;
}
// Each call copies the whole body, so keep the result instead of calling again.
std::vector<char> http_request::body() const {
    return body_;
}
int http_request::reserved_value() const {
    return reserved_value_;
}

} // namespace asio_http
