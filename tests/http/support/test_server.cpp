/*
 * Runs a scripted server on a thread of its own and lets a test observe it. Each accepted
 * connection becomes a session that cuts the incoming bytes into requests, pairs each request with
 * the next action of its script and plays the actions one at a time. The sessions and the log are
 * shared with the test's thread under one recursive mutex, and changes wake wait_until. Once the
 * thread runs, work on sockets is posted to it. run_until stands apart and drives the io_context
 * of the client under test.
 */
#include "test_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>

namespace asio_http::testing {

using boost::asio::ip::tcp;

// Each line in extra_headers must bring its own line end, since the empty line that closes the
// head follows directly: pass "X: 1\r\n", or an empty string for none.
std::string ok_response(const std::string& body, const std::string& extra_headers) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "\r\n" + body;
}

namespace {

// Length of the first complete request in text, or 0 while it is incomplete.
std::size_t complete_request_length(const std::string& text) {
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    std::string head = text.substr(0, head_end);
    // Header names are case-insensitive, so the search runs on a lower-case copy. The unsigned
    // char parameter matters: std::tolower is undefined for negative values other than EOF.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t body = 0;
    const auto field = head.find("\r\ncontent-length:");
    // The search text is 17 characters long, and its leading line break keeps a name that merely
    // ends in "content-length" from matching. std::stoul skips the space before the number and
    // stops at the line end. Without the field the body counts as empty.
    if (field != std::string::npos)
        body = std::stoul(head.substr(field + 17));
    // A head of 40 bytes with a body of 5 makes 40 + 4 + 5 = 49: with 45 bytes received the result
    // is 0, with 60 it is 49.
    const std::size_t total = head_end + 4 + body;
    return text.size() >= total ? total : 0;
}

} // namespace

// One accepted connection. Its handlers run on the server thread, take the owner's lock first and
// hold a shared_ptr, so the session outlives its pending operations. Reading goes on while an
// action is busy, which lets early requests queue up and a close by the peer be noticed during a
// delay.
struct test_server::session : std::enable_shared_from_this<session> {
    session(test_server& owner, std::size_t index, tcp::socket socket, connection_script script)
        : owner(owner), index(index), socket(std::move(socket)), timer(owner.io), script(std::move(script)) {}

    void start() { read(); }

    void read() {
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::buffer(buffer),
                               [self](const boost::system::error_code& error, std::size_t size) {
                                   std::lock_guard<std::recursive_mutex> lock(self->owner.mutex);
                                   if (error) {
                                       // The pending read also fails after the server has closed
                                       // the socket itself. The flag is set by then, so
                                       // peer_closed and the "closed" entry stand only for a read
                                       // that failed while the server still had the connection
                                       // open.
                                       if (!self->closed) {
                                           self->peer_closed = true;
                                           self->owner.log.push_back("closed " + std::to_string(self->index));
                                           boost::system::error_code ignored;
                                           self->socket.close(ignored);
                                           self->closed = true;
                                       }
                                       self->owner.changed();
                                       return;
                                   }
                                   self->received.append(self->buffer.data(), size);
                                   self->pending.append(self->buffer.data(), size);
                                   // One read can bring several requests or part of one. After one
                                   // and a half requests, the first is cut off and the half stays
                                   // in pending for the next read.
                                   while (const std::size_t length = complete_request_length(self->pending)) {
                                       self->requests.push_back(self->pending.substr(0, length));
                                       self->pending.erase(0, length);
                                       self->owner.complete_requests += 1;
                                       self->owner.log.push_back("request " + std::to_string(self->index));
                                       // A request beyond the end of the script is still counted
                                       // and logged, but gets no answer.
                                       server_action action = server_action::of(server_action::kind::stall);
                                       if (self->next_action < self->script.size())
                                           action = self->script[self->next_action++];
                                       self->queued.push_back(action);
                                   }
                                   self->owner.changed();
                                   self->run_queue();
                                   self->read();
                               });
    }

    // Runs under the owner's lock.
    void run_queue() {
        // The busy flag admits one action at a time, which keeps responses in request order and
        // leaves current unchanged while send still reads from it across several handlers.
        if (busy || queued.empty() || closed)
            return;
        busy = true;
        current = queued.front();
        queued.pop_front();
        // The delay runs from the start of this action, not from the arrival of its request: a
        // queued action begins its wait after the one before it has finished.
        if (current.delay.count() > 0) {
            auto self = shared_from_this();
            timer.expires_after(current.delay);
            timer.async_wait([self](const boost::system::error_code&) {
                // The timer fires after the caller's lock is gone, so it is taken anew. A
                // cancelled timer ends up here as well, and act returns if the session is closed.
                std::lock_guard<std::recursive_mutex> lock(self->owner.mutex);
                self->act();
            });
            return;
        }
        act();
    }

    void act() {
        if (closed)
            return;
        switch (current.what) {
        case server_action::kind::respond:
            send(0);
            return;
        case server_action::kind::close_now:
            shut(false);
            return;
        case server_action::kind::reset_now:
            shut(true);
            return;
        case server_action::kind::stall:
            return; // stays busy: nothing more is answered
        case server_action::kind::hold:
            // A release may come before the request it is meant for. It is then remembered in
            // released and used up here, so the response goes out at once. Several early releases
            // count as one.
            if (released) {
                released = false;
                send(0);
            } else {
                waiting_release = true;
            }
            return;
        }
    }

    void release() {
        if (waiting_release) {
            waiting_release = false;
            send(0);
        } else {
            released = true;
        }
    }

    // Sends the response from offset on, one piece per call, each completed write leading to the
    // next call. Ten bytes with a piece size of 4 go out as 4, 4 and 2, and the call with offset
    // 10 finishes. A piece size of 0 sends everything in one write.
    void send(std::size_t offset) {
        if (closed)
            return;
        if (offset >= current.bytes.size()) {
            done_sending();
            return;
        }
        const std::size_t size = current.piece > 0 ? std::min(current.piece, current.bytes.size() - offset)
                                                   : current.bytes.size() - offset;
        auto self = shared_from_this();
        // async_write does not copy the bytes, so the handler shares ownership of them until the
        // write has ended.
        auto piece = std::make_shared<std::string>(current.bytes.substr(offset, size));
        boost::asio::async_write(
            socket, boost::asio::buffer(*piece),
            [self, piece, next = offset + size](const boost::system::error_code& error, std::size_t) {
                std::lock_guard<std::recursive_mutex> lock(self->owner.mutex);
                // After a failed write busy stays set, so no further action starts on this
                // connection.
                if (error)
                    return;
                // The gap lies between pieces only; after the last one the action ends without
                // waiting.
                if (next < self->current.bytes.size() && self->current.gap.count() > 0) {
                    self->timer.expires_after(self->current.gap);
                    self->timer.async_wait([self, next](const boost::system::error_code&) {
                        std::lock_guard<std::recursive_mutex> relock(self->owner.mutex);
                        self->send(next);
                    });
                    return;
                }
                self->send(next);
            });
    }

    void done_sending() {
        switch (current.after) {
        case server_action::then::keep_open:
            // Must be cleared first, or run_queue would return without starting the next action.
            busy = false;
            run_queue();
            return;
        case server_action::then::close:
            shut(false);
            return;
        case server_action::then::reset:
            shut(true);
            return;
        }
    }

    void shut(bool reset) {
        boost::system::error_code ignored;
        // Closing with a linger time of zero makes TCP send a reset instead of an orderly end, so
        // the client sees an error where a plain shutdown gives it end of stream.
        if (reset)
            socket.set_option(tcp::socket::linger(true, 0), ignored);
        else
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        closed = true;
        owner.log.push_back((reset ? "reset " : "shut ") + std::to_string(index));
        owner.changed();
    }

    test_server& owner;
    std::size_t index;
    tcp::socket socket;
    boost::asio::steady_timer timer;
    connection_script script;
    std::size_t next_action = 0;
    std::array<char, 4096> buffer{};
    std::string received;
    std::string pending;
    std::vector<std::string> requests;
    std::deque<server_action> queued;
    server_action current;
    bool busy = false;
    bool closed = false;
    bool peer_closed = false;
    bool released = false;
    bool waiting_release = false;
};

test_server::test_server(std::vector<connection_script> scripts_, const std::string& address)
    : acceptor(io), scripts(std::move(scripts_)) {
    const tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    // The first accept is started before the thread, because io.run returns at once when the
    // context has no work.
    accept();
    thread = std::thread([this] { io.run(); });
}

test_server::~test_server() {
    // The sockets are in use on the server thread, so they are closed there. Setting closed first
    // keeps the aborted reads from being logged as closes by the peer. With acceptor, sockets and
    // timers all ended, the context runs out of work, run returns and join can finish.
    boost::asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (auto& s : sessions) {
            s->closed = true;
            s->socket.close(ignored);
            s->timer.cancel();
        }
    });
    thread.join();
}

void test_server::accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error)
            return;
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Sessions stay in the vector until the server goes, so this index names the connection
        // for good.
        const std::size_t index = sessions.size();
        connection_script script;
        // The last script serves all further connections: with two scripts, connection 2 takes
        // index min(2, 1) = 1. With no scripts at all, requests are read but not answered.
        if (!scripts.empty())
            script = scripts[std::min(index, scripts.size() - 1)];
        boost::system::error_code ignored;
        // Keeps TCP from holding back a small piece to join it with the next, which would blur the
        // scripted pieces and gaps.
        socket.set_option(tcp::no_delay(true), ignored);
        auto s = std::make_shared<session>(*this, index, std::move(socket), std::move(script));
        sessions.push_back(s);
        log.push_back("accept " + std::to_string(index));
        changed();
        s->start();
        accept();
    });
}

// Called with the mutex held, so a change cannot slip in between a waiter's look at its predicate
// and its going to sleep.
void test_server::changed() {
    signal.notify_all();
}

std::size_t test_server::accepted() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return sessions.size();
}

std::size_t test_server::request_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return complete_requests;
}

std::vector<std::string> test_server::requests(std::size_t connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // An index not accepted yet gives an empty result, so a predicate may ask before the
    // connection exists.
    return connection < sessions.size() ? sessions[connection]->requests : std::vector<std::string>();
}

std::string test_server::received(std::size_t connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return connection < sessions.size() ? sessions[connection]->received : std::string();
}

bool test_server::peer_closed(std::size_t connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return connection < sessions.size() && sessions[connection]->peer_closed;
}

std::vector<std::string> test_server::events() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return log;
}

// Puts an event of the test into the same log as the server's own, so their order can be compared.
void test_server::note(const std::string& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    log.push_back(event);
    changed();
}

void test_server::release(std::size_t connection) {
    // Runs later, on the server thread. If the connection has not been accepted by then, the
    // release is dropped and not remembered.
    boost::asio::post(io, [this, connection] {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (connection < sessions.size())
            sessions[connection]->release();
    });
}

void test_server::send_unasked(std::size_t connection, std::string bytes) {
    // Bypasses the script's queue. The call must not overlap a scripted response, since asio
    // allows one async_write at a time on a socket.
    boost::asio::post(io, [this, connection, bytes = std::make_shared<std::string>(std::move(bytes))] {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (connection >= sessions.size() || sessions[connection]->closed)
            return;
        auto s = sessions[connection];
        boost::asio::async_write(s->socket, boost::asio::buffer(*bytes),
                                 [s, bytes](const boost::system::error_code&, std::size_t) {});
    });
}

bool test_server::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) const {
    // The predicate runs with the lock held and may call accessors that lock again, which the
    // recursive mutex permits. The caller must not hold the lock already: waiting gives up one
    // level only, and the server thread would stay blocked. At the limit the result is what the
    // predicate says then.
    std::unique_lock<std::recursive_mutex> lock(mutex);
    return signal.wait_for(lock, limit, predicate);
}

bool run_until(boost::asio::io_context& io, const std::function<bool()>& predicate,
               std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The predicate is tested first, so a condition already met runs no handler. The limit is
    // looked at between handlers and does not interrupt one.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // A context that ran out of work stays stopped, and run_one_for would return 0 without
        // waiting for handlers added since.
        if (io.stopped())
            io.restart();
        // Nothing of the client's is ready: the server thread is working.
        if (io.run_one_for(std::chrono::milliseconds(5)) == 0)
            std::this_thread::yield();
    }
    return true;
}

} // namespace asio_http::testing
