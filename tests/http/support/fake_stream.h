// An in-memory transport for the connection's unit tests: records every
// write, delivers scripted reads one per read() and fails where told.
#pragma once

#include "http/internal/transport_layer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio_http::testing {

// The makers build either bytes without an error or an error without bytes, so a scripted end of
// stream needs an event of its own after the data.
struct read_event {
    std::string bytes;
    boost::system::error_code error;

    static read_event data(std::string bytes) { return {std::move(bytes), {}}; }
    static read_event eof() { return {"", boost::asio::error::eof}; }
    static read_event failure(boost::system::error_code error) { return {"", error}; }
};

// What the next stream made will do.
struct stream_script {
    boost::system::error_code connect_error;
    std::deque<read_event> reads;
    std::map<std::size_t, boost::system::error_code> write_errors; // by write index
    bool connects = true;                                          // false: on_connect never comes
};

// Callbacks are posted to the io_context and never made from within connect, read, write, push or
// close, so the caller is not re-entered. Each posted step looks at the listener when it runs, so
// one detached in the meantime hears nothing. Objects must be owned by a shared_ptr, because post
// calls shared_from_this.
class fake_stream : public internal::transport_layer, public std::enable_shared_from_this<fake_stream> {
public:
    fake_stream(internal::transport_layer* listener, boost::asio::io_context& io, stream_script script)
        : transport_layer(listener), io(io), script(std::move(script)) {}

    void connect() {
        if (!script.connects)
            return;
        post([](fake_stream& self) {
            // The flag is set before the callback, so is_open already gives the new state inside
            // on_connect.
            self.open = !self.script.connect_error;
            if (self.listener)
                self.listener->on_connect(self.script.connect_error);
        });
    }

    void read() override {
        // Taken at the first read only: two writes, a read and a third write leave it at 2.
        if (reads_started++ == 0)
            writes_at_first_read = writes.size();
        if (script.reads.empty()) {
            // With the script used up, the read stays open until push or close ends it.
            read_pending = true;
            return;
        }
        deliver();
    }

    // Adds a read event; delivered at once when a read waits for it.
    void push(read_event event) {
        // A read waits only while the queue is empty, so the event added here is the one deliver
        // takes.
        script.reads.push_back(std::move(event));
        if (read_pending) {
            read_pending = false;
            deliver();
        }
    }

    void write(std::vector<char> bytes) override {
        // The index is taken before the append, so an error stored under 1 lets the first write
        // pass and fails the second. The bytes of a failing write are recorded too.
        const std::size_t index = writes.size();
        writes.emplace_back(bytes.begin(), bytes.end());
        boost::system::error_code error;
        auto found = script.write_errors.find(index);
        if (found != script.write_errors.end())
            error = found->second;
        post([error](fake_stream& self) {
            if (self.listener)
                self.listener->on_write(error);
        });
    }

    void close() override {
        open = false;
        ++closes;
        if (read_pending) {
            // Cleared so that a later push is queued and does not answer the aborted read a second
            // time.
            read_pending = false;
            post([](fake_stream& self) {
                if (self.listener)
                    self.listener->on_read(nullptr, 0, boost::asio::error::operation_aborted);
            });
        }
    }

    bool is_open() const override { return open; }
    bool has_input() const override { return input_waiting; }

    std::vector<std::string> writes;
    int reads_started = 0;
    std::size_t writes_at_first_read = 0;
    int closes = 0;
    bool open = false;
    bool read_pending = false;
    bool input_waiting = false; // what has_input answers

private:
    template <class Step>
    void post(Step step) {
        // The step holds the stream, which therefore lives until the step has run even if its
        // owner has dropped it.
        auto self = shared_from_this();
        boost::asio::post(io, [self, step] { step(*self); });
    }

    void deliver() {
        // The event leaves the queue at once, so a following read gets the next one. The step
        // shares ownership of it, which keeps the bytes valid during on_read.
        auto event = std::make_shared<read_event>(std::move(script.reads.front()));
        script.reads.pop_front();
        post([event](fake_stream& self) {
            if (self.listener)
                self.listener->on_read(event->bytes.data(), event->bytes.size(), event->error);
        });
    }

    boost::asio::io_context& io;
    stream_script script;
};

} // namespace asio_http::testing
