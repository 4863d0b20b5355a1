#include "http/internal/http_client_connection.h"

#include "http/internal/connection_cache.h"
#include "http/internal/error_category.h"
#include "http/internal/log_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstring>

namespace asio_http::internal {

const char* method_name(int method) {
    static const std::array<const char*, 4> names = {"GET", "POST", "PUT", "HEAD"};
    if (method < 0 || method >= static_cast<int>(names.size()))
        return nullptr;
    return names[static_cast<std::size_t>(method)];
}

namespace {

bool equal_ignoring_case(const std::string& text, std::size_t begin, std::size_t end, const char* word) {
    const std::size_t length = std::strlen(word);
    if (end - begin != length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[begin + i])) != word[i])
            return false;
    return true;
}

// [begin, end) without the blanks and tabs around it.
void trim(const std::string& text, std::size_t& begin, std::size_t& end) {
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
}

} // namespace

bool says_close(const std::vector<std::string>& header_lines) {
    for (const auto& line : header_lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::size_t begin = 0;
        std::size_t end = colon;
        trim(line, begin, end);
        if (!equal_ignoring_case(line, begin, end, "connection"))
            continue;
        for (std::size_t token = colon + 1; token <= line.size();) {
            std::size_t stop = line.find(',', token);
            if (stop == std::string::npos)
                stop = line.size();
            std::size_t first = token;
            std::size_t last = stop;
            trim(line, first, last);
            if (equal_ignoring_case(line, first, last, "close"))
                return true;
            token = stop + 1;
        }
    }
    return false;
}

transaction::transaction(std::shared_ptr<http_request_interface> request_, std::uint64_t serial)
    : request(std::move(request_)), method(request->method()), target(request->url()),
      request_headers(request->headers()), serial(serial), sent_close(says_close(request_headers)) {
    payload.stream = request->body();
    payload.length = payload.stream.size();
}

std::vector<char> transaction::request_header() const {
    const char* name = method_name(method);
    std::string text;
    text.reserve(64 + target.path.size() + target.host.size() + 32 * request_headers.size());
    text += name ? name : "";
    text += ' ';
    text += target.path;
    text += " HTTP/1.1\r\nHost: ";
    text += target.host;
    text += "\r\n";
    for (const auto& line : request_headers) {
        text += line;
        text += "\r\n";
    }
    if (payload.length > 0) {
        text += "Content-Length: ";
        text += std::to_string(payload.length);
        text += "\r\n";
    }
    text += "\r\n";
    return std::vector<char>(text.begin(), text.end());
}

void transaction::store_header_line() {
    std::string line;
    line.reserve(header_name.size() + 2 + header_value.size());
    line += header_name;
    line += ": ";
    line += header_value;
    const auto end = line.find_last_not_of("\n\r\t ");
    line.erase(end == std::string::npos ? 0 : end + 1);
    headers.push_back(std::move(line));
    header_name.clear();
    header_value.clear();
}

http_client_connection::http_client_connection(connection_cache* cache, std::string host, std::uint16_t port)
    : host(std::move(host)), port(port), cache(cache), deadline(cache->context()) {
    http_parser_settings_init(&settings);
    settings.on_status = &http_client_connection::on_status;
    settings.on_header_field = &http_client_connection::on_header_field;
    settings.on_header_value = &http_client_connection::on_header_value;
    settings.on_headers_complete = &http_client_connection::on_headers_complete;
    settings.on_body = &http_client_connection::on_body;
    settings.on_message_complete = &http_client_connection::on_message_complete;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = this;
}

http_client_connection::~http_client_connection() {
    if (stream) {
        stream->set_listener(nullptr);
        stream->close();
    }
    boost::system::error_code ec;
    deadline.cancel(ec);
    log_failure(L"deadline cancel", ec);
}

void http_client_connection::start(std::shared_ptr<http_request_interface> request, callback_type callback_,
                                   std::shared_ptr<void> owner) {
    idle_gone = nullptr;
    exchange = std::make_unique<transaction>(std::move(request), ++serial);
    callback = std::move(callback_);

    auto self = shared_from_this();
    boost::system::error_code ec;
    // The time-out is an unsigned count of milliseconds.
    const auto timeout = static_cast<std::uint32_t>(exchange->request->timeout_ms());
    try {
        deadline.expires_after(std::chrono::milliseconds(timeout));
    } catch (const boost::system::system_error& failure) {
        ec = failure.code();
    }
    if (ec) {
        // Without a deadline the exchange could hang; end it instead.
        boost::asio::post(cache->context(), [self, owner, ec, current = serial] {
            if (current == self->serial && !self->stale())
                self->finish(ec, true, false);
        });
        return;
    }
    deadline.async_wait([self, owner, current = serial](const boost::system::error_code& error) {
        if (!error)
            self->on_deadline(current);
    });

    if (stream && stream->is_open()) {
        exchange->reused = true;
        write_request_header();
        return;
    }
    if (stream) {
        stream->set_listener(nullptr);
        stream->close();
    }
    read_pending = false; // a read of the old stream ends there
    // A new stream starts a new byte sequence: the parser must not carry
    // state from the old one.
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = this;
    stream = cache->make_stream(this, host, port);
}

void http_client_connection::finish(const boost::system::error_code& error, bool close, bool quiet) {
    if (error || close)
        close_stream();
    if (stale())
        return;
    exchange->finished = true;
    boost::system::error_code ec; // a wait left running only ends later, as a no-op
    deadline.cancel(ec);
    log_failure(L"deadline cancel", ec);
    if (quiet)
        return;
    auto done = std::move(callback);
    callback = nullptr;
    if (done)
        done(shared_from_this(), error);
}

void http_client_connection::on_deadline(std::uint64_t current) {
    // A new start may have moved the deadline after this wait had already
    // completed; only the exchange that armed it may time out.
    if (current != serial || stale())
        return;
    finish(boost::asio::error::timed_out, false, false);
}

void http_client_connection::on_connect(const boost::system::error_code& error) {
    if (stale())
        return;
    auto self = shared_from_this();
    if (error) {
        finish(error, false, false);
        return;
    }
    write_request_header();
}

void http_client_connection::watch_idle(std::function<void()> gone) {
    idle_gone = std::move(gone);
    // Posted: the cache takes a connection back inside on_read, while the
    // stream's buffer still holds the bytes being parsed.
    boost::asio::post(cache->context(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->idle_gone && self->stream_open())
            self->read();
    });
}

void http_client_connection::read() {
    if (read_pending)
        return;
    read_pending = true;
    stream->read();
}

void http_client_connection::write_request_header() {
    stream->write(exchange->request_header());
}

void http_client_connection::on_write(const boost::system::error_code& error) {
    if (stale())
        return;
    auto self = shared_from_this();
    if (error) {
        finish(error, false, false);
        return;
    }
    auto& payload = exchange->payload;
    if (payload.position < payload.length) {
        const std::size_t size = std::min(body_piece_size, payload.length - payload.position);
        const auto begin = payload.stream.begin() + static_cast<std::ptrdiff_t>(payload.position);
        payload.position += size;
        stream->write(std::vector<char>(begin, begin + static_cast<std::ptrdiff_t>(size)));
        return;
    }
    // On a kept-open connection the read armed while it was idle is still
    // pending and reads the answer.
    read();
}

void http_client_connection::on_read(const char* data, std::size_t size,
                                     const boost::system::error_code& error) {
    read_pending = false;
    // Finishing inside a parser callback, or the cache letting go of an idle
    // connection, may drop every other owner.
    auto self = shared_from_this();
    if (stale()) {
        // Nothing was asked for: the connection cannot carry another exchange.
        close_stream();
        if (auto gone = std::move(idle_gone)) {
            idle_gone = nullptr;
            gone();
        }
        return;
    }
    if (error && error != boost::asio::error::eof) {
        finish(error, false, false);
        return;
    }
    exchange->received += size;
    const std::size_t parsed = http_parser_execute(&parser, &settings, data, size);
    const auto parser_error = HTTP_PARSER_ERRNO(&parser);
    if (parser_error == HPE_PAUSED) {
        // on_message_complete paused the parser at the end of the response.
        http_parser_pause(&parser, 0);
        // Bytes after a complete response were never asked for; whatever
        // they are, the next response on this stream could not be told
        // from them.
        if (parsed < size)
            close_stream();
        return;
    }
    if (parser_error != HPE_OK) {
        finish(make_parser_error(parser_error), false, false);
        return;
    }
    if (size == 0) {
        // End of stream before the response was complete, or before any of it.
        finish(make_parser_error(HPE_INVALID_EOF_STATE), false, false);
        return;
    }
    if (!stale())
        read();
}

std::vector<char> http_client_connection::take_response_body() {
    if (!exchange)
        return {};
    return std::move(exchange->body);
}

std::vector<std::string> http_client_connection::response_headers() const {
    if (!exchange)
        return {};
    return exchange->headers;
}

void http_client_connection::close_stream() {
    if (stream)
        stream->close();
}

namespace {
http_client_connection* owner_of(http_parser* parser) {
    return static_cast<http_client_connection*>(parser->data);
}
} // namespace

int http_client_connection::on_status(http_parser*, const char*, std::size_t) {
    return 0;
}

int http_client_connection::on_header_field(http_parser* parser, const char* data, std::size_t size) {
    auto& current = *owner_of(parser)->exchange;
    if (!current.header_value.empty())
        current.store_header_line();
    current.header_name.append(data, size);
    return 0;
}

int http_client_connection::on_header_value(http_parser* parser, const char* data, std::size_t size) {
    auto& current = *owner_of(parser)->exchange;
    current.header_value.append(data, size);
    // The parser reports an empty value as one empty piece; nothing else
    // would store that line.
    if (current.header_value.empty())
        current.store_header_line();
    return 0;
}

int http_client_connection::on_headers_complete(http_parser* parser) {
    auto& current = *owner_of(parser)->exchange;
    if (!current.header_name.empty())
        current.store_header_line();
    return current.method == http_method::head ? 1 : 0;
}

int http_client_connection::on_body(http_parser* parser, const char* data, std::size_t size) {
    auto& body = owner_of(parser)->exchange->body;
    if (size > max_response_body - body.size())
        return 1;
    body.insert(body.end(), data, data + size);
    return 0;
}

int http_client_connection::on_message_complete(http_parser* parser) {
    auto* connection = owner_of(parser);
    // An interim answer (100 Continue, 102 Processing) only announces the
    // final one, which follows on the same stream.
    if (parser->status_code / 100 == 1 && parser->status_code != 101) {
        connection->exchange->headers.clear();
        connection->exchange->body.clear();
        return 0;
    }
    // Pausing makes http_parser_execute return right here, so on_read can see
    // whether any bytes followed the response.
    http_parser_pause(parser, 1);
    // A client that sent "close" must not send another request on this
    // connection, whatever the answer said: the peer may act on a request
    // that it then never answers, and a retry would do the same thing twice.
    // An answer's "close" ends it too: the parser lets keep-alive win on
    // HTTP/1.0.
    const transaction& current = *connection->exchange;
    const bool keep =
        http_should_keep_alive(parser) != 0 && !current.sent_close && !says_close(current.headers);
    connection->finish(boost::system::error_code(), !keep, false);
    return 0;
}

} // namespace asio_http::internal
