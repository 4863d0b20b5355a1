/*
 * Drives client streams against loopback sockets and checks what their listener is told. A
 * recorder stores the callbacks, while the test's own thread runs the io_context through run_until
 * until the awaited entry is there. Tests that count callbacks then restart and poll the context,
 * so that a surplus one would be recorded before the check. The helper sockets bind to port 0 and
 * report the port the system chose, which keeps tests from colliding.
 */
#include "http/internal/generic_stream.h"

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

namespace asio_http::internal {
namespace {

using asio_http::testing::run_until;
using boost::asio::ip::tcp;

// Keeps the callbacks in order of arrival, so a test can check how often one came as well as its
// result.
struct recorder : transport_layer {
    void on_connect(const boost::system::error_code& error) override { connects.push_back(error); }
    void on_read(const char* data, std::size_t size, const boost::system::error_code& error) override {
        // The bytes are copied, so they can be examined after the callback has returned, whatever
        // becomes of the buffer behind data.
        reads.emplace_back(std::string(data, size), error);
    }
    void on_write(const boost::system::error_code& error) override { writes.push_back(error); }

    std::vector<boost::system::error_code> connects;
    std::vector<std::pair<std::string, boost::system::error_code>> reads;
    std::vector<boost::system::error_code> writes;
};

// Binding decides the answer, not opening alone: a system can support the protocol and still have
// no ::1 address. The probe is closed on return.
bool ipv6_loopback() {
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec)
        probe.bind(tcp::endpoint(boost::asio::ip::make_address("::1"), 0), ec);
    return !ec;
}

// A bound socket that never listens: connecting to it is refused, and its
// port stays taken while it lives.
struct refusing_port {
    refusing_port(boost::asio::io_context& io, const char* address) : socket(io) {
        const tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
        socket.open(endpoint.protocol());
        socket.bind(endpoint);
    }
    tcp::endpoint endpoint() const { return socket.local_endpoint(); }
    tcp::socket socket;
};

// The acceptor's constructor opens, binds and listens, so the system completes incoming connects
// from its backlog before a test calls accept.
struct listening_port {
    listening_port(boost::asio::io_context& io, const char* address)
        : acceptor(io, tcp::endpoint(boost::asio::ip::make_address(address), 0)) {}
    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    tcp::acceptor acceptor;
};

TEST(generic_stream, one_refusing_endpoint_is_tried_once) {
    boost::asio::io_context io;
    refusing_port refusing(io, "127.0.0.1");
    recorder listener;
    auto stream = make_generic_stream(&listener, io, "127.0.0.1", std::to_string(refusing.endpoint().port()));
    ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
    // A context that ran out of work is stopped and would run nothing, so restart has to come
    // before poll. The poll lets a second on_connect arrive if there is one.
    io.restart();
    io.poll();
    ASSERT_EQ(listener.connects.size(), 1u);
    EXPECT_EQ(listener.connects[0], boost::asio::error::connection_refused);
    EXPECT_FALSE(stream->is_open());
}

TEST(generic_stream, after_a_refusing_endpoint_the_next_is_tried_whatever_its_protocol) {
    const bool v6 = ipv6_loopback();
    const struct {
        const char* refusing;
        const char* accepting;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}, {"::1", "::1"}};
    for (const auto& c : cases) {
        // Without ::1 just the first row, IPv4 to IPv4, can run.
        if (!v6 && (std::string(c.refusing) == "::1" || std::string(c.accepting) == "::1"))
            continue;
        SCOPED_TRACE(std::string(c.refusing) + " then " + c.accepting);
        boost::asio::io_context io;
        refusing_port refusing(io, c.refusing);
        listening_port accepting(io, c.accepting);
        recorder listener;
        auto stream = std::make_shared<tcp_stream>(&listener, io);
        stream->connect(std::vector<tcp::endpoint>{refusing.endpoint(), accepting.endpoint()});
        ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
        io.restart();
        io.poll();
        ASSERT_EQ(listener.connects.size(), 1u);
        EXPECT_FALSE(listener.connects[0]);
        EXPECT_TRUE(stream->is_open());
        tcp::socket peer(io);
        // The connect has already succeeded, so this accept finds it waiting and does not block. A
        // peer here proves that the second endpoint was reached.
        accepting.acceptor.accept(peer);
        EXPECT_EQ(peer.remote_endpoint().protocol(), accepting.endpoint().protocol());
    }
    // The skip comes last, after the rows that could run have been checked.
    if (!v6)
        GTEST_SKIP() << "no IPv6 loopback: only the IPv4 rows ran";
}

TEST(generic_stream, resolves_a_host_name) {
    boost::asio::io_context io;
    listening_port accepting(io, "127.0.0.1");
    recorder listener;
    auto stream =
        make_generic_stream(&listener, io, "localhost", std::to_string(accepting.endpoint().port()));
    ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
    // localhost may also name ::1, where nothing listens: that attempt fails first.
    EXPECT_FALSE(listener.connects.back());
    // The listener hears one outcome for the whole list of addresses: a failed attempt on the way
    // must leave no entry.
    EXPECT_EQ(listener.connects.size(), 1u);
}

TEST(generic_stream, read_after_the_peer_closed_gives_end_of_stream) {
    boost::asio::io_context io;
    listening_port accepting(io, "127.0.0.1");
    recorder listener;
    auto stream =
        make_generic_stream(&listener, io, "127.0.0.1", std::to_string(accepting.endpoint().port()));
    ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
    {
        // The inner scope destroys peer after the write, which closes the connection: the stream
        // finds two bytes and then the end.
        tcp::socket peer(io);
        accepting.acceptor.accept(peer);
        boost::asio::write(peer, boost::asio::buffer("ab", 2));
    }
    std::string data;
    // One read() brings one callback, and TCP may deliver the two bytes together or apart, so the
    // loop reads until an error is recorded. The count is taken before read() so that the wait is
    // for a new entry.
    while (listener.reads.empty() || !listener.reads.back().second) {
        const std::size_t seen = listener.reads.size();
        stream->read();
        ASSERT_TRUE(run_until(io, [&] { return listener.reads.size() > seen; }));
    }
    for (const auto& read : listener.reads)
        data += read.first;
    EXPECT_EQ(data, "ab");
    EXPECT_EQ(listener.reads.back().first.size(), 0u);
    EXPECT_EQ(listener.reads.back().second, boost::asio::error::eof);
}

TEST(generic_stream, large_write_completes_once_after_every_byte) {
    boost::asio::io_context io;
    listening_port accepting(io, "127.0.0.1");
    recorder listener;
    auto stream =
        make_generic_stream(&listener, io, "127.0.0.1", std::to_string(accepting.endpoint().port()));
    ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
    tcp::socket peer(io);
    accepting.acceptor.accept(peer);

    std::vector<char> bytes(200000);
    // The pattern makes lost or shifted bytes visible: index 37 gives 259, stored as 3, and the
    // values repeat only after 256 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    stream->write(bytes);
    std::vector<char> arrived(bytes.size());
    std::size_t got = 0;
    // The receiver shares the stream's io_context, so sending and receiving take turns on one
    // thread; a blocking read here would keep the stream from sending the rest. The handlers refer
    // to these locals, which must outlive them.
    std::function<void()> receive = [&] {
        peer.async_read_some(boost::asio::buffer(arrived.data() + got, arrived.size() - got),
                             [&](const boost::system::error_code& error, std::size_t size) {
                                 got += size;
                                 if (!error && got < arrived.size())
                                     receive();
                             });
    };
    receive();
    // Both conditions are needed: the write can complete while its last bytes still sit in the
    // system's buffers, not yet received by peer.
    ASSERT_TRUE(run_until(io, [&] { return got == arrived.size() && !listener.writes.empty(); }));
    io.restart();
    io.poll();
    EXPECT_EQ(listener.writes.size(), 1u);
    EXPECT_FALSE(listener.writes[0]);
    EXPECT_EQ(arrived, bytes);
}

TEST(generic_stream, closing_while_connecting_tries_no_further_endpoint) {
    boost::asio::io_context io;
    listening_port first(io, "127.0.0.1");
    listening_port second(io, "127.0.0.1");
    recorder listener;
    auto stream = std::make_shared<tcp_stream>(&listener, io);
    stream->connect(std::vector<tcp::endpoint>{first.endpoint(), second.endpoint()});
    // The context has not run yet, so the stream has not handled the outcome of its first connect
    // when it is closed.
    stream->close();
    ASSERT_TRUE(run_until(io, [&] { return !listener.connects.empty(); }));
    io.restart();
    io.poll();
    EXPECT_EQ(listener.connects.size(), 1u);
    EXPECT_FALSE(stream->is_open());
    // A non-blocking accept on an empty backlog gives would_block, which shows that nobody
    // connected to the second port. A blocking one would hang the test on success.
    second.acceptor.non_blocking(true);
    tcp::socket peer(io);
    boost::system::error_code ec;
    second.acceptor.accept(peer, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST(generic_stream, completions_after_the_listener_left_are_dropped) {
    boost::asio::io_context io;
    refusing_port refusing(io, "127.0.0.1");
    auto listener = std::make_unique<recorder>();
    auto stream =
        make_generic_stream(listener.get(), io, "127.0.0.1", std::to_string(refusing.endpoint().port()));
    // The listener is detached before it is freed, and the stream is let go with its connect still
    // unfinished. Running the context then delivers what is left.
    stream->set_listener(nullptr);
    listener.reset();
    stream.reset();
    io.run(); // ASan reports a completion that reaches the freed listener
}

} // namespace
} // namespace asio_http::internal
