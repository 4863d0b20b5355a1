/*
 * Compiles the TCP stream once for the whole program and hands it out already connecting.
 */
#include "http/internal/generic_stream.h"

namespace asio_http::internal {

template class generic_stream<boost::asio::ip::tcp::socket>;

std::shared_ptr<transport_layer> make_generic_stream(transport_layer* listener, boost::asio::io_context& io,
                                                     const std::string& host, const std::string& port) {
    auto stream = std::make_shared<tcp_stream>(listener, io);
    // connect uses shared_from_this, so a shared_ptr must own the stream first.
    stream->connect(host, port);
    return stream;
}

} // namespace asio_http::internal
