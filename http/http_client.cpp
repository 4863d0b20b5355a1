/*
 * A thin front over one shared request manager, which is created and registered with the I/O
 * context at construction and then receives every call that has a handler.
 */
#include "http/http_client.h"

#include "http/internal/request_manager.h"

#include <utility>

namespace asio_http {

namespace {
constexpr int max_active_requests = 25;
}

http_client::http_client(boost::asio::io_context& io)
    : manager(std::make_shared<internal::request_manager>(max_active_requests, io)) {
    internal::request_manager::register_with(io, manager);
}

// Drops only this object's reference; the manager lives on while anything else shares it.
http_client::~http_client() = default;

void http_client::async_execute(completion_handler handler, std::shared_ptr<http_request_interface> request,
                                std::string tag) {
    // With no handler there is nobody to hand a result to.
    if (!handler)
        return;
    manager->execute(std::move(handler), std::move(request), std::move(tag));
}

} // namespace asio_http
