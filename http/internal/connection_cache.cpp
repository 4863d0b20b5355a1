/*
 * Hands out connections by host and port and takes them back for reuse. acquire picks an idle
 * connection or makes a new one; release files it under its key and sets a watch, which calls
 * forget when the connection's idle read completes. A connection is watched only while it sits in
 * the map, so whatever else takes one out also stops its watch.
 */
#include "http/internal/connection_cache.h"

#include "http/internal/generic_stream.h"
#include "http/internal/http_client_connection.h"

namespace asio_http::internal {

connection_cache::connection_cache(boost::asio::io_context::strand strand, stream_factory factory)
    : strand(std::move(strand)), factory(std::move(factory)) {}

connection_cache::~connection_cache() {
    // A connection may outlive the cache (a pending wait holds it); its
    // watch must not reach a cache that is gone.
    for (auto& entry : idle)
        stop_watching(entry.second);
}

void connection_cache::clear() {
    auto taken = std::move(idle);
    // A moved-from map is valid but not surely empty, so it is cleared explicitly.
    idle.clear();
    for (auto& entry : taken)
        stop_watching(entry.second);
}

void connection_cache::stop_watching(idle_list& connections) {
    for (const auto& connection : connections)
        connection->stop_watching();
}

std::shared_ptr<http_client_connection> connection_cache::acquire(const std::string& host,
                                                                  std::uint16_t port) {
    auto found = idle.find(key_type(host, port));
    if (found != idle.end()) {
        auto& connections = found->second;
        while (!connections.empty()) {
            auto connection = std::move(connections.back());
            connections.pop_back();
            connection->stop_watching();
            // Bytes that came unasked and are not read yet would be taken
            // for the answer to the next request.
            if (connection->reusable())
                return connection;
        }
    }
    // The new connection has no stream yet; its start asks make_stream for one.
    return std::make_shared<http_client_connection>(this, host, port);
}

void connection_cache::release(const std::shared_ptr<http_client_connection>& connection, bool close) {
    const key_type key(connection->host, connection->port);
    if (close) {
        // Keys pair host with port, so a failure on port 80 leaves the same host's idle
        // connections on port 443 in place.
        auto found = idle.find(key);
        if (found != idle.end()) {
            stop_watching(found->second);
            idle.erase(found);
        }
        return;
    }
    if (!connection->stream_open())
        return;
    idle[key].push_back(connection);
    // The raw pointer serves only for comparison in forget; a shared_ptr here would let the
    // connection keep itself alive through its own callback.
    connection->watch_idle([this, key, watched = connection.get()] { forget(key, watched); });
}

void connection_cache::forget(const key_type& key, const http_client_connection* connection) {
    auto found = idle.find(key);
    if (found == idle.end())
        return;
    auto& connections = found->second;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() == connection) {
            connections.erase(it);
            break;
        }
    }
    // acquire can leave an empty list under a key; here the entry goes with its last connection.
    if (connections.empty())
        idle.erase(found);
}

std::shared_ptr<transport_layer> connection_cache::make_stream(transport_layer* listener,
                                                               const std::string& host, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    if (factory)
        return factory(listener, context(), host, port_text);
    return make_generic_stream(listener, context(), host, port_text);
}

} // namespace asio_http::internal
