// Idle connections per host and port, the one released last handed out first.
#pragma once

#include "http/internal/transport_layer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace asio_http::internal {

class http_client_connection;

class connection_cache {
public:
    using key_type = std::pair<std::string, std::uint16_t>;
    // Makes a stream that resolves and connects to host and port on its own.
    using stream_factory =
        std::function<std::shared_ptr<transport_layer>(transport_layer* listener, boost::asio::io_context& io,
                                                       const std::string& host, const std::string& port)>;

    explicit connection_cache(boost::asio::io_context::strand strand, stream_factory factory = {});
    ~connection_cache();

    connection_cache(const connection_cache&) = delete;
    connection_cache& operator=(const connection_cache&) = delete;

    std::shared_ptr<http_client_connection> acquire(const std::string& host, std::uint16_t port);
    // close: the connection failed; every idle connection of its key goes too.
    void release(const std::shared_ptr<http_client_connection>& connection, bool close);
    // Drops every idle connection.
    void clear();

    std::shared_ptr<transport_layer> make_stream(transport_layer* listener, const std::string& host,
                                                 std::uint16_t port);
    boost::asio::io_context& context() { return strand.context(); }

private:
    using idle_list = std::deque<std::shared_ptr<http_client_connection>>;

    // Every connection in `idle` is watched, and none outside it.
    static void stop_watching(idle_list& connections);
    void forget(const key_type& key, const http_client_connection* connection);

    boost::asio::io_context::strand strand;
    std::map<key_type, idle_list> idle;
    stream_factory factory;
};

} // namespace asio_http::internal
