// The two sides of the transport: the connection calls the stream's read,
// write, close and is_open; the stream reports to its listener through
// on_connect, on_read and on_write. The listener is not owned.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <vector>

namespace asio_http::internal {

class transport_layer {
public:
    explicit transport_layer(transport_layer* listener = nullptr) : listener(listener) {}
    virtual ~transport_layer() = default;

    transport_layer(const transport_layer&) = delete;
    transport_layer& operator=(const transport_layer&) = delete;

    virtual void on_connect(const boost::system::error_code&) {}
    virtual void read() {}
    virtual void on_read(const char*, std::size_t, const boost::system::error_code&) {}
    virtual void write(std::vector<char>) {}
    virtual void on_write(const boost::system::error_code&) {}
    virtual void close() {}
    virtual bool is_open() const { return false; }
    // Received bytes wait to be read (or the question cannot be answered).
    virtual bool has_input() const { return false; }
    virtual void set_listener(transport_layer* other) { listener = other; }

protected:
    transport_layer* listener;
};

} // namespace asio_http::internal
