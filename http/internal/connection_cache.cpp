#include "http/internal/connection_cache.h"

#include "http/internal/generic_stream.h"
#include "http/internal/http_client_connection.h"

namespace asio_http::internal {

connection_cache::connection_cache(boost::asio::io_context::strand strand, stream_factory factory)
    : strand(std::move(strand)), factory(std::move(factory)) {}

std::shared_ptr<http_client_connection> connection_cache::acquire(const std::string& host,
                                                                  std::uint16_t port) {
    auto found = idle.find(key_type(host, port));
    if (found != idle.end()) {
        auto& connections = found->second;
        while (!connections.empty()) {
            auto connection = std::move(connections.back());
            connections.pop_back();
            // Closed while idle (unsolicited bytes after its last response):
            // its parser state cannot be trusted for another exchange.
            if (connection->stream_open())
                return connection;
        }
    }
    return std::make_shared<http_client_connection>(this, host, port);
}

void connection_cache::release(const std::shared_ptr<http_client_connection>& connection, bool close) {
    const key_type key(connection->host, connection->port);
    if (close) {
        idle.erase(key);
        return;
    }
    if (connection->stream_open())
        idle[key].push_back(connection);
}

std::shared_ptr<transport_layer> connection_cache::make_stream(transport_layer* listener,
                                                               const std::string& host, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    if (factory)
        return factory(listener, context(), host, port_text);
    return make_generic_stream(listener, context(), host, port_text);
}

} // namespace asio_http::internal
