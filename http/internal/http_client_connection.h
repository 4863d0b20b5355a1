// One TCP connection to one host and port carrying HTTP/1.1 exchanges, one at
// a time, with one deadline per exchange.
#pragma once

#include "http/http_request.h"
#include "http/internal/transport_layer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asio_http::internal {

class connection_cache;

// A peer that sends more than this in one body is broken or hostile; the
// register's answers are a few kilobytes.
constexpr std::size_t max_response_body = 16 * 1024 * 1024;

constexpr std::size_t body_piece_size = 1024;

const char* method_name(int method); // null for a code outside the table

// Whether header lines ("Name: value"), of a request or of an answer, hold a
// Connection field with the token "close"; names and tokens are compared
// without regard to case.
bool says_close(const std::vector<std::string>& header_lines);

struct request_payload {
    std::vector<char> stream; // the request body
    std::size_t position = 0; // bytes already handed to the stream
    std::size_t length = 0;
};

struct transaction {
    transaction(std::shared_ptr<http_request_interface> request, std::uint64_t serial);

    std::vector<char> request_header() const;
    void store_header_line();

    std::shared_ptr<http_request_interface> request;
    std::vector<std::string> headers;
    std::string header_name;
    std::string header_value;
    std::vector<char> body;
    request_payload payload;
    bool finished = false;

    int method;
    asio_http::url target;
    std::vector<std::string> request_headers;
    std::uint64_t serial;     // tells a late deadline of an earlier exchange from this one's
    bool sent_close;          // the request carries "Connection: close"
    bool reused = false;      // ran on a connection left open by an earlier exchange
    std::size_t received = 0; // response bytes that arrived
};

class http_client_connection : public transport_layer,
                               public std::enable_shared_from_this<http_client_connection> {
public:
    using callback_type =
        std::function<void(std::shared_ptr<http_client_connection>, boost::system::error_code)>;

    http_client_connection(connection_cache* cache, std::string host, std::uint16_t port);
    ~http_client_connection() override;

    // Begins an exchange; only when none runs. The owner, when given, is held
    // until the exchange's deadline wait ends, so whoever waits for the callback
    // lives as long as the exchange without the connection owning it.
    void start(std::shared_ptr<http_request_interface> request, callback_type callback,
               std::shared_ptr<void> owner = {});
    void finish(const boost::system::error_code& error, bool close, bool quiet);

    void on_connect(const boost::system::error_code& error) override;
    void on_write(const boost::system::error_code& error) override;
    void on_read(const char* data, std::size_t size, const boost::system::error_code& error) override;

    // Between exchanges, while the connection waits in the cache: a read stays
    // armed, and whatever it brings (a byte, end of stream, an error) closes
    // the stream and calls gone once. No peer sends anything unasked on a
    // healthy connection; a stray answer would be taken for the next one.
    void watch_idle(std::function<void()> gone);
    void stop_watching() { idle_gone = nullptr; }

    std::vector<char> take_response_body();
    std::vector<std::string> response_headers() const;
    int status_code() const { return parser.status_code; }
    bool stream_open() const { return stream && stream->is_open(); }
    // Open, and nothing has arrived since the last exchange.
    bool reusable() const { return stream_open() && !stream->has_input(); }
    // Whether a failure of the current exchange may be sent again: it ran on a
    // kept-open connection and nothing of the response has arrived.
    bool may_resend() const { return exchange && exchange->reused && exchange->received == 0; }

    const std::string host;
    const std::uint16_t port;

private:
    static int on_status(http_parser* parser, const char* data, std::size_t size);
    static int on_header_field(http_parser* parser, const char* data, std::size_t size);
    static int on_header_value(http_parser* parser, const char* data, std::size_t size);
    static int on_headers_complete(http_parser* parser);
    static int on_body(http_parser* parser, const char* data, std::size_t size);
    static int on_message_complete(http_parser* parser);

    void on_deadline(std::uint64_t serial);
    void read() override;
    void write_request_header();
    void close_stream();
    bool stale() const { return !exchange || exchange->finished; }

    connection_cache* cache;
    http_parser_settings settings;
    http_parser parser;
    callback_type callback;
    std::unique_ptr<transaction> exchange;
    std::shared_ptr<transport_layer> stream;
    // Steady: a cash desk's clock is set by hand and by time sync, and a step
    // must not move a deadline.
    boost::asio::steady_timer deadline;
    std::uint64_t serial = 0;
    bool read_pending = false; // one read at a time; an idle one carries on into the next exchange
    std::function<void()> idle_gone;
};

} // namespace asio_http::internal
