// A scripted HTTP server on loopback for the client's tests. It runs on its
// own thread; every accepted connection follows its own script, one action
// per complete request, and every byte it receives is recorded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio_http::testing {

struct server_action {
    enum class kind {
        respond,   // send the bytes, then do `after`
        close_now, // close without sending a byte
        reset_now, // reset without sending a byte
        stall,     // never answer
        hold,      // like respond, but only once release() is called for the connection
    };
    enum class then { keep_open, close, reset };

    kind what = kind::respond;
    std::string bytes;
    then after = then::keep_open;
    std::size_t piece = 0;              // > 0: the bytes go out in writes of this size
    std::chrono::milliseconds gap{0};   // pause between two pieces
    std::chrono::milliseconds delay{0}; // pause before acting

    static server_action respond(std::string bytes, then after = then::keep_open) {
        server_action action;
        action.bytes = std::move(bytes);
        action.after = after;
        return action;
    }
    static server_action of(kind what) {
        server_action action;
        action.what = what;
        return action;
    }
    static server_action hold(std::string bytes, then after = then::keep_open) {
        server_action action = respond(std::move(bytes), after);
        action.what = kind::hold;
        return action;
    }
    server_action& in_pieces(std::size_t size,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
        piece = size;
        gap = pause;
        return *this;
    }
    server_action& after_delay(std::chrono::milliseconds pause) {
        delay = pause;
        return *this;
    }
};

// Actions for the requests of one connection, in order; once they run out
// the connection stalls.
using connection_script = std::vector<server_action>;

// A well-formed response with a Content-Length body.
std::string ok_response(const std::string& body, const std::string& extra_headers = "");

class test_server {
public:
    // Connection n follows scripts[n]; connections past the end follow the
    // last script. address: "127.0.0.1" or "::1".
    explicit test_server(std::vector<connection_script> scripts, const std::string& address = "127.0.0.1");
    ~test_server();

    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::uint16_t port() const { return port_; }

    std::size_t accepted() const;
    std::size_t request_count() const;                               // complete requests over all connections
    std::vector<std::string> requests(std::size_t connection) const; // complete request texts
    std::string received(std::size_t connection) const;              // every byte, complete or not
    bool peer_closed(std::size_t connection) const;                  // the client closed or reset it
    std::vector<std::string> events() const; // "accept n", "request n", "closed n", notes

    void note(const std::string& event);  // adds the test's own event to the same log
    void release(std::size_t connection); // lets a held answer go
    // Writes bytes on a connection now, whatever its script is doing.
    void send_unasked(std::size_t connection, std::string bytes);

    // Waits (without running any other I/O context) until the predicate holds.
    bool wait_until(const std::function<bool()>& predicate,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

private:
    struct session;
    void accept();
    void changed();

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::vector<connection_script> scripts;
    std::uint16_t port_ = 0;

    mutable std::recursive_mutex mutex;
    mutable std::condition_variable_any signal;
    std::vector<std::shared_ptr<session>> sessions;
    std::vector<std::string> log;
    std::size_t complete_requests = 0;

    std::thread thread;
};

// Runs the I/O context one handler at a time until the predicate holds;
// false when the limit passes first.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& predicate,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

} // namespace asio_http::testing
