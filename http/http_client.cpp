#include "http/http_client.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace asio_http {
namespace internal {
// Placeholder until the request manager lands: every request ends with an error.
class request_manager {
public:
    explicit request_manager(boost::asio::io_context& io) : io(io) {}
    boost::asio::io_context& io;
};
} // namespace internal

http_client::http_client(boost::asio::io_context& io)
    : manager(std::make_shared<internal::request_manager>(io)) {}

http_client::~http_client() = default;

void http_client::async_execute(completion_handler handler, std::shared_ptr<http_request_interface> request,
                                std::string) {
    if (!handler)
        return;
    boost::asio::post(manager->io, [handler = std::move(handler), request = std::move(request)]() mutable {
        http_request_result result;
        result.request = std::move(request);
        result.error = std::make_error_code(std::errc::operation_not_supported);
        handler(std::move(result));
    });
}

} // namespace asio_http
