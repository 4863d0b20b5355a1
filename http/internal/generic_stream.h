// A transport over a Boost.Asio stream socket: resolves, connects endpoint by
// endpoint, reads into a 1024-byte buffer and writes whole buffers.
#pragma once

#include "http/internal/log_failure.h"
#include "http/internal/transport_layer.h"
#include "platform/name_lookup.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace asio_http::internal {

template <class Socket>
class generic_stream : public transport_layer, public std::enable_shared_from_this<generic_stream<Socket>> {
public:
    using protocol_type = typename Socket::protocol_type;
    using endpoint_type = typename protocol_type::endpoint;

    static constexpr std::size_t read_size = 1024;

    generic_stream(transport_layer* listener, boost::asio::io_context& io)
        : transport_layer(listener), socket(io), read_buffer(read_size, '\0'), lookup_timer(io) {}

    ~generic_stream() override {
        boost::system::error_code ec;
        socket.close(ec);
        log_failure(L"socket close", ec);
    }

    void connect(const std::string& host, const std::string& port) {
        // An address literal resolves to itself: no lookup at all.
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(host, ec);
        if (!ec) {
            char* end = nullptr;
            const unsigned long number = std::strtoul(port.c_str(), &end, 10);
            if (!port.empty() && *end == '\0' && number <= 65535) {
                connect(
                    std::vector<endpoint_type>{endpoint_type(address, static_cast<unsigned short>(number))});
                return;
            }
        }
        // The system looks the name up on its own; this stream only asks,
        // from the I/O thread, whether it is done. So no thread waits for a
        // name server that never answers: close() or the stream's end walks
        // away from the lookup, and the context's teardown waits for nothing.
        lookup.emplace(host, port);
        poll_interval = first_poll;
        polls = 0;
        // The first look comes at once: a name in the hosts file is often
        // found by then. Posted, since the outcome may not be reported from
        // inside the owner's start.
        boost::asio::post(socket.get_executor(),
                          [self = this->shared_from_this()] { self->on_lookup_poll(); });
    }

    // Tries each endpoint once, in order; the result of the last attempt is
    // reported when none accepts.
    void connect(std::vector<endpoint_type> list) {
        endpoints = std::move(list);
        next_endpoint = 0;
        last_error = boost::asio::error::host_not_found;
        connect_next();
    }

    void read() override {
        auto self = this->shared_from_this();
        socket.async_read_some(boost::asio::buffer(read_buffer),
                               [self](const boost::system::error_code& error, std::size_t size) {
                                   if (self->listener)
                                       self->listener->on_read(self->read_buffer.data(), size, error);
                               });
    }

    void write(std::vector<char> bytes) override {
        write_buffer = std::move(bytes);
        auto self = this->shared_from_this();
        boost::asio::async_write(socket, boost::asio::buffer(write_buffer),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     if (self->listener)
                                         self->listener->on_write(error);
                                 });
    }

    void close() override {
        closed = true;
        lookup.reset();
        boost::system::error_code ec; // nothing more can be done about a failed close
        lookup_timer.cancel(ec);
        log_failure(L"lookup timer cancel", ec);
        socket.close(ec);
        log_failure(L"socket close", ec);
    }

    bool is_open() const override { return socket.is_open(); }

    bool has_input() const override {
        boost::system::error_code ec;
        const std::size_t waiting = socket.available(ec);
        return ec || waiting > 0;
    }

private:
    // The system tells nobody when it is done, so it is asked: every 25 us
    // for the first half millisecond, where the hosts file or a near name
    // server answers, then each pause twice the last up to a millisecond,
    // so that the end of a slow lookup is seen within that much too.
    static constexpr std::chrono::microseconds first_poll{25};
    static constexpr int first_polls = 20;
    static constexpr std::chrono::microseconds longest_poll{1000};

    void poll_lookup() {
        try {
            lookup_timer.expires_after(poll_interval);
        } catch (const boost::system::system_error& failure) {
            lookup.reset();
            report_connect(failure.code());
            return;
        }
        lookup_timer.async_wait(
            [self = this->shared_from_this()](const boost::system::error_code&) { self->on_lookup_poll(); });
    }

    void on_lookup_poll() {
        if (closed || !lookup) {
            report_connect(boost::asio::error::operation_aborted);
            return;
        }
        if (!lookup->done()) {
            poll_lookup();
            if (++polls >= first_polls)
                poll_interval = std::min(poll_interval * 2, longest_poll);
            return;
        }
        const boost::system::error_code error = lookup->error();
        std::vector<endpoint_type> found;
        for (const auto& endpoint : lookup->endpoints())
            found.emplace_back(endpoint.address(), endpoint.port());
        lookup.reset();
        if (error) {
            report_connect(error);
            return;
        }
        connect(std::move(found));
    }

    void connect_next() {
        while (next_endpoint < endpoints.size()) {
            const endpoint_type endpoint = endpoints[next_endpoint++];
            // A fresh socket per attempt: a failed connect leaves the socket in
            // an unspecified state, and the next endpoint may be of the other
            // protocol family.
            boost::system::error_code ec;
            socket.close(ec);
            socket.open(endpoint.protocol(), ec);
            if (ec) {
                last_error = ec;
                continue;
            }
            auto self = this->shared_from_this();
            socket.async_connect(endpoint, [self](const boost::system::error_code& error) {
                if (!error) {
                    boost::system::error_code ec; // a slower connection, not a broken one
                    self->socket.set_option(typename protocol_type::no_delay(true), ec);
                    log_failure(L"TCP_NODELAY", ec);
                    self->report_connect(error);
                    return;
                }
                self->last_error = error;
                if (self->closed) {
                    self->report_connect(error);
                    return;
                }
                self->connect_next();
            });
            return;
        }
        boost::system::error_code ec;
        socket.close(ec);
        log_failure(L"socket close", ec);
        report_connect(last_error);
    }

    void report_connect(const boost::system::error_code& error) {
        if (listener)
            listener->on_connect(error);
    }

    Socket socket;
    std::vector<char> write_buffer;
    std::vector<char> read_buffer;
    boost::asio::steady_timer lookup_timer;
    std::optional<ostrel::platform::name_lookup> lookup;
    std::chrono::microseconds poll_interval = first_poll;
    int polls = 0;
    std::vector<endpoint_type> endpoints;
    std::size_t next_endpoint = 0;
    boost::system::error_code last_error;
    bool closed = false; // closed by the owner: no further endpoint is tried
};

extern template class generic_stream<boost::asio::ip::tcp::socket>;

using tcp_stream = generic_stream<boost::asio::ip::tcp::socket>;

// Creates a stream and starts resolving and connecting; the outcome reaches
// the listener's on_connect.
std::shared_ptr<transport_layer> make_generic_stream(transport_layer* listener, boost::asio::io_context& io,
                                                     const std::string& host, const std::string& port);

} // namespace asio_http::internal
