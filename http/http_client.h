// The HTTP/1.1 client: queues requests, runs at most 25 at once, keeps idle
// connections per host and port and retries once on a stale kept-open one.
#pragma once

#include "http/http_request.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace asio_http {

namespace internal {
class request_manager;
}

// Everything of the client runs on the I/O context it is built on, which one
// thread runs; async_execute is called on that thread. Requests handed over
// before the client is destroyed still run to their end and call their
// handler while the I/O context runs. A request in its second attempt holds
// nothing of the client and may end without its handler; every request does
// when the I/O context goes first.
class http_client {
public:
    explicit http_client(boost::asio::io_context& io);
    virtual ~http_client();

    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Returns at once; the handler runs later, exactly once, on the client's
    // strand and never inside this call. An empty handler refuses the request.
    // The tag is stored with the request only.
    void async_execute(completion_handler handler, std::shared_ptr<http_request_interface> request,
                       std::string tag);

private:
    std::shared_ptr<internal::request_manager> manager;
};

} // namespace asio_http
