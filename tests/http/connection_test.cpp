/*
 * Runs single HTTP exchanges on a client connection over scripted fake streams and checks the
 * bytes written, the parsed answer, the reported error and whether the stream stays open. A test
 * fills the script, starts a request and runs the io_context by hand until nothing is ready; the
 * cache's factory hands the script to the stream it makes for the connection. Completions collect
 * in one list, so a missing or doubled callback shows in its size. The script has to be set before
 * the start that opens a stream; once a connection is kept open, further input is pushed to its
 * stream directly.
 */
#include "http/internal/http_client_connection.h"

#include "http/internal/connection_cache.h"
#include "http/internal/error_category.h"
#include "support/fake_stream.h"

#include <gtest/gtest.h>
#include <http_parser.h>

#include <boost/asio/io_context_strand.hpp>

#include <optional>

namespace asio_http {
namespace {

using internal::http_client_connection;
using testing::fake_stream;
using testing::read_event;
using testing::stream_script;

// Host and port are the ones the fixture's connection is made with. The default timeout of 30
// seconds is long enough that only a test that passes a short one sees its deadline.
std::shared_ptr<http_request> make_request(int method, const std::string& path,
                                           std::vector<std::string> headers, const std::string& body,
                                           int timeout_ms = 30000, const std::string& query = "") {
    return std::make_shared<http_request>(method, url{"http", "register.local", path, query, 8080}, "",
                                          timeout_ms, reserved_text_group{}, std::move(headers),
                                          std::vector<char>(body.begin(), body.end()), 0);
}

// The default body is 9 bytes, so such a request takes two writes: the head and one body piece.
std::shared_ptr<http_request> post_request(const std::string& body = "<Status/>", int timeout_ms = 30000) {
    return make_request(http_method::post, "/", {"Content-Type: application/xml"}, body, timeout_ms);
}

// 43 bytes in all: 17 for the status line, 19 for the header line, 2 for the blank line and 5 for
// the body. Tests that cut it into pieces depend on that length.
const std::string ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Splits text into reads of the given size (0: one read).
std::deque<read_event> pieces(const std::string& text, std::size_t size) {
    std::deque<read_event> reads;
    if (size == 0)
        size = text.size();
    // The last piece may be shorter: 43 bytes by 15 give 15, 15 and 13. Empty text gives no read
    // at all, and since the loop is then not entered, a size still at 0 cannot make it run
    // forever.
    for (std::size_t at = 0; at < text.size(); at += size)
        reads.push_back(read_event::data(text.substr(at, size)));
    return reads;
}

boost::system::error_code parser_error(http_errno value) {
    return internal::make_parser_error(value);
}

// Member order matters here: the io_context comes first so that it outlives what runs on it, the
// cache follows the script and lists its factory uses, and the connection, which holds a plain
// pointer to the cache, is declared after it and so destroyed before it.
class connection_test : public ::testing::Test {
protected:
    void start(std::shared_ptr<http_request_interface> request) {
        // Errors are appended rather than stored in one variable, so that results.size() tells a
        // callback that never came (0) from one that came twice (2). The callback compares against
        // the current connection, so a test must not replace that while an exchange is still to
        // report.
        connection->start(std::move(request), [this](std::shared_ptr<http_client_connection> done,
                                                     boost::system::error_code error) {
            EXPECT_EQ(done, connection);
            results.push_back(error);
        });
    }

    // Runs what is ready; a deadline far ahead never fires here.
    void run_ready() {
        // An io_context that ran out of work is stopped, and poll() would then return 0 at once
        // without running handlers posted since; restart() clears that state.
        io.restart();
        while (io.poll() > 0) {
        }
    }

    // The newest stream, which need not belong to the latest start: a kept open connection goes on
    // with its old one. Some start must have opened a stream before this is called, as back() on
    // an empty vector is undefined.
    fake_stream& stream() { return *streams.back(); }
    std::string body_text() {
        auto body = connection->take_response_body();
        return std::string(body.begin(), body.end());
    }

    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    // Handed to a stream when it is made. Tests that go round in a loop refill it before each
    // start, or leftovers of the previous case would be played again.
    stream_script next;
    // Shared ownership keeps a stream readable for the test after its connection has dropped it,
    // for example to see that it was closed.
    std::vector<std::shared_ptr<fake_stream>> streams;
    std::vector<std::string> targets;
    // The factory starts the connect itself before it returns, so a test has only to run the
    // io_context to get the exchange going.
    internal::connection_cache cache{strand, [this](internal::transport_layer* listener,
                                                    boost::asio::io_context& context, const std::string& host,
                                                    const std::string& port) {
                                         targets.push_back(host + ":" + port);
                                         auto made = std::make_shared<fake_stream>(listener, context, next);
                                         streams.push_back(made);
                                         made->connect();
                                         return made;
                                     }};
    std::shared_ptr<http_client_connection> connection =
        std::make_shared<http_client_connection>(&cache, "register.local", 8080);
    std::vector<boost::system::error_code> results;
};

TEST_F(connection_test, head_in_one_write_then_body_in_pieces_of_1024_then_reading) {
    const std::string body(2500, 'x');
    next.reads = pieces(ok_answer, 0);
    start(make_request(http_method::post, "/", {"Content-Type: application/xml", "Connection: close"}, body,
                       30000, "a=1"));
    run_ready();

    ASSERT_EQ(targets, std::vector<std::string>{"register.local:8080"});
    ASSERT_EQ(stream().writes.size(), 4u);
    // The expected head has Host first, then the caller's headers in their order, then the
    // Content-Length worked out from the body. The query "a=1" does not appear in the request
    // line.
    EXPECT_EQ(stream().writes[0],
              "POST / HTTP/1.1\r\nHost: register.local\r\nContent-Type: application/xml\r\n"
              "Connection: close\r\nContent-Length: 2500\r\n\r\n");
    EXPECT_EQ(stream().writes[1].size(), 1024u);
    EXPECT_EQ(stream().writes[2].size(), 1024u);
    EXPECT_EQ(stream().writes[3].size(), 452u);
    EXPECT_EQ(stream().writes[1] + stream().writes[2] + stream().writes[3], body);
    // The answer is scripted from the start, so a read begun too early would succeed unnoticed;
    // this count proves that all four writes (1 head, 1024 + 1024 + 452 bytes of body) came first.
    EXPECT_EQ(stream().writes_at_first_read, 4u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST_F(connection_test, request_text_per_method_without_body_has_no_content_length) {
    const struct {
        int method;
        const char* head;
    } cases[] = {
        {http_method::get, "GET /status HTTP/1.1\r\nHost: register.local\r\nAccept: */*\r\n\r\n"},
        {http_method::put, "PUT /status HTTP/1.1\r\nHost: register.local\r\nAccept: */*\r\n\r\n"},
        {http_method::head, "HEAD /status HTTP/1.1\r\nHost: register.local\r\nAccept: */*\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        streams.clear();
        results.clear();
        connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
        next.reads = pieces(ok_answer, 0);
        start(make_request(c.method, "/status", {"Accept: */*"}, "", 30000, "x=y"));
        run_ready();
        // An empty body adds no write of its own, so the head is all that is sent, for PUT as
        // well. As above, the query is not part of it.
        ASSERT_EQ(stream().writes.size(), 1u);
        EXPECT_EQ(stream().writes[0], c.head);
        EXPECT_EQ(stream().writes_at_first_read, 1u);
        // Only the number of callbacks is checked: the answer to HEAD ends with its head, so for
        // that case the 5 bytes of "hello" are already surplus.
        ASSERT_EQ(results.size(), 1u);
    }
}

// What one scripted answer should lead to. The status and body are expected in failing cases too,
// because what was parsed before the error stays readable; a status of 0 means that no status line
// was understood.
struct response_case {
    const char* name;
    std::string response;
    bool then_eof;
    boost::system::error_code error;
    int status;
    std::string body;
    bool stays_open;
};

TEST_F(connection_test, response_framing_in_any_split) {
    // End of stream is a proper end only where neither a length nor chunks frame the body;
    // elsewhere it is an error. An interim answer does not end the exchange: 100 and 102 followed
    // by 200 report 200, but if the stream ends after the 100, the status left is 100.
    const std::vector<response_case> cases = {
        {"content-length keeps the connection", ok_answer, false, {}, 200, "hello", true},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false,
         {},
         200,
         "hello world",
         true},
        {"close-delimited ends at end of stream",
         "HTTP/1.1 200 OK\r\n\r\nuntil the end",
         true,
         {},
         200,
         "until the end",
         false},
        {"Connection: close",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno",
         false,
         {},
         404,
         "no",
         false},
        {"HTTP/1.0 without keep-alive",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         {},
         200,
         "ok",
         false},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Wait: 1\r\n\r\n" + ok_answer,
         false,
         {},
         200,
         "hello",
         true},
        {"end of stream after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true,
         parser_error(HPE_INVALID_EOF_STATE), 100, "", false},
        {"end of stream before any byte", "", true, parser_error(HPE_INVALID_EOF_STATE), 0, "", false},
        {"end of stream inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true,
         parser_error(HPE_INVALID_EOF_STATE), 200, "abcd", false},
        {"end of stream inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true,
         parser_error(HPE_INVALID_EOF_STATE), 200, "", false},
        {"not HTTP", "XTTP/1.1 200 OK\r\n\r\n", false, parser_error(HPE_INVALID_CONSTANT), 0, "", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         parser_error(HPE_INVALID_CHUNK_SIZE), 200, "", false},
    };
    for (const auto& c : cases) {
        // Reads of 1 byte break every name, number and line end apart, and reads of 3 cut them at
        // shifting places, so a parser state lost between two reads would give another result than
        // the single read does.
        for (std::size_t split : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(split));
            streams.clear();
            results.clear();
            connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
            next.reads = pieces(c.response, split);
            if (c.then_eof)
                next.reads.push_back(read_event::eof());
            start(post_request());
            run_ready();
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0], c.error);
            EXPECT_EQ(connection->status_code(), c.status);
            EXPECT_EQ(body_text(), c.body);
            // The stream stays open only if the answer ended by its own framing and allows
            // keep-alive; errors, "Connection: close", plain HTTP/1.0 and an end of stream all
            // close it.
            EXPECT_EQ(stream().is_open(), c.stays_open);
        }
    }
}

TEST_F(connection_test, head_response_with_content_length_completes_after_its_head) {
    // The length describes the body a GET would have had. No body is scripted, so a connection
    // that waited for those 1000 bytes would never report and results would stay empty.
    next.reads = pieces("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 0);
    start(make_request(http_method::head, "/", {}, ""));
    run_ready();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(connection->response_headers(), std::vector<std::string>{"Content-Length: 1000"});
    EXPECT_EQ(body_text(), "");
    EXPECT_TRUE(stream().is_open());
    // One read brought the whole head; a second would mean that the connection still looked for a
    // body.
    EXPECT_EQ(stream().reads_started, 1);
}

TEST_F(connection_test, header_lines_with_empty_values_and_trailing_blanks) {
    const std::string response = "HTTP/1.1 200 OK\r\n"
                                 "X-Empty:\r\n"
                                 "X-Blank:   \r\n"
                                 "X-Trail: value \t \r\n"
                                 "X-Inner: a  b\r\n"
                                 "X-Long-Header-Name: joined\r\n"
                                 "Content-Length: 0\r\n"
                                 "\r\n";
    // Name and value are joined by ": ", but an empty or blank value leaves just the colon with no
    // space after it. Blanks and tabs at the end of a value are cut off, while the two spaces
    // inside "a  b" stay.
    const std::vector<std::string> expected = {
        "X-Empty:",         "X-Blank:", "X-Trail: value", "X-Inner: a  b", "X-Long-Header-Name: joined",
        "Content-Length: 0"};
    // The small splits make names and values arrive in fragments, which have to be put together
    // before the line is stored: at 1 byte a read, "X-Long-Header-Name" comes in 18 parts.
    for (std::size_t split : {0, 1, 2, 5}) {
        SCOPED_TRACE(split);
        results.clear();
        connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
        next.reads = pieces(response, split);
        start(post_request());
        run_ready();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0]);
        EXPECT_EQ(connection->response_headers(), expected);
    }
}

TEST_F(connection_test, body_past_16_mib_fails_as_malformed) {
    const std::size_t limit = internal::max_response_body;
    const struct {
        const char* name;
        std::size_t length;
        bool close_delimited;
        bool fails;
    } cases[] = {
        {"exactly the limit", limit, false, false},
        {"one byte more, announced", limit + 1, false, true},
        {"one byte more, until the end of stream", limit + 1, true, true},
    };
    // Shared by the cases and sent in slices, so that the body arrives over many reads and the
    // limit has to hold for the sum, not for one read.
    const std::string megabyte(1024 * 1024, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
        next.reads.clear();
        next.reads.push_back(read_event::data(c.close_delimited ? std::string("HTTP/1.1 200 OK\r\n\r\n")
                                                                : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                                      std::to_string(c.length) + "\r\n\r\n"));
        // The last slice is what remains: with a limit of 16 MiB, the case of one byte more sends
        // 16 full slices and then a single byte.
        for (std::size_t sent = 0; sent < c.length; sent += megabyte.size())
            next.reads.push_back(
                read_event::data(megabyte.substr(0, std::min(megabyte.size(), c.length - sent))));
        if (c.close_delimited)
            next.reads.push_back(read_event::eof());
        start(post_request());
        run_ready();
        ASSERT_EQ(results.size(), 1u);
        if (c.fails) {
            // HPE_CB_body is http_parser's error for a body callback that refused its data, so
            // going past the limit is reported like a malformed answer, whether the length was
            // announced or not.
            EXPECT_EQ(results[0], parser_error(HPE_CB_body));
            EXPECT_FALSE(stream().is_open());
            // How much of the body is kept after the failure is left open; only that it never
            // exceeds the limit is required.
            EXPECT_LE(connection->take_response_body().size(), limit);
        } else {
            EXPECT_FALSE(results[0]);
            EXPECT_EQ(connection->take_response_body().size(), limit);
        }
    }
}

TEST_F(connection_test, bytes_after_a_complete_response_close_the_stream_and_leave_the_result) {
    for (const std::string extra : {"garbage", "HTTP/1.1 200 OK\r\nContent-Len"}) {
        SCOPED_TRACE(extra);
        results.clear();
        connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
        next.reads = pieces(ok_answer + extra, 0);
        start(post_request());
        run_ready();
        ASSERT_EQ(results.size(), 1u);
        // The surplus came in the same read as the answer, yet the exchange still succeeds.
        // Closing the stream is what keeps those bytes from being taken for the start of the next
        // answer, which the second text even resembles.
        EXPECT_FALSE(results[0]);
        EXPECT_EQ(connection->status_code(), 200);
        EXPECT_EQ(body_text(), "hello");
        EXPECT_FALSE(connection->stream_open());
    }
}

TEST_F(connection_test, deadline_during_reading_keeps_what_arrived) {
    // The head announces 10 bytes and 3 arrive, so the exchange can end only through its deadline.
    next.reads = pieces("HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Length: 10\r\n\r\nabc", 0);
    start(post_request("<Status/>", 50));
    io.restart();
    // run_one() waits for the timer of 50 ms, where run_ready() would return at once because
    // nothing is ready yet. The loop also stops when no work is left, so a lost deadline fails the
    // next check instead of hanging.
    while (results.empty() && io.run_one() > 0) {
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::timed_out);
    EXPECT_EQ(connection->response_headers(), (std::vector<std::string>{"X-First: 1", "Content-Length: 10"}));
    EXPECT_EQ(body_text(), "abc");
    EXPECT_FALSE(stream().is_open());
    // Closing the stream may leave the completion of the cancelled read still to run; it must not
    // report a second result.
    run_ready();
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(connection_test, kept_open_connection_writes_at_once_and_keeps_the_old_status_until_a_new_line) {
    next.reads = pieces(ok_answer, 0);
    start(post_request());
    run_ready();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(connection->stream_open());
    EXPECT_FALSE(connection->may_resend()); // opened by this exchange

    // The same connection is started again, so the factory is not called and the script plays no
    // part. No input is left, and the exchange stops with its read pending.
    start(post_request());
    run_ready();
    EXPECT_EQ(streams.size(), 1u);
    // Two exchanges of two writes each (head and 9-byte body) on one stream. The second request
    // went out without a new connect.
    EXPECT_EQ(stream().writes.size(), 4u);
    EXPECT_TRUE(connection->may_resend());

    stream().push(read_event::eof());
    run_ready();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], parser_error(HPE_INVALID_EOF_STATE));
    // No status line came for the second request, so this 200 is still that of the first answer.
    // Callers have to look at the error before they trust the status.
    EXPECT_EQ(connection->status_code(), 200);
    // Sending again stays allowed because the stream was opened by an earlier exchange and closed
    // before one byte of an answer came, as happens when a server drops an idle connection.
    EXPECT_TRUE(connection->may_resend());
}

TEST_F(connection_test, first_response_byte_on_a_kept_open_connection_forbids_sending_again) {
    next.reads = pieces(ok_answer, 0);
    start(post_request());
    run_ready();
    start(post_request());
    run_ready();
    // One byte is enough: the server has begun to answer, so it may have acted on the request, and
    // sending it again could carry it out twice.
    stream().push(read_event::data("H"));
    stream().push(read_event::failure(boost::asio::error::connection_reset));
    run_ready();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], boost::asio::error::connection_reset);
    EXPECT_FALSE(connection->may_resend());
}

// Connect, four writes (head and three body pieces) and three reads: each in
// turn fails; the exchange ends once with that failure, or succeeds when the
// failure lies past its last step.
TEST_F(connection_test, failure_at_each_step_ends_the_exchange_once) {
    const std::string body(2500, 'y');
    const boost::system::error_code injected = boost::asio::error::connection_reset;
    // That makes 8, and failing counts through them: 0 is the connect, 1 to 4 are write_errors[0]
    // to [3], 5 to 7 are the reads 0 to 2, and 8 hits nothing, which is the round that has to
    // succeed.
    const std::size_t steps = 1 + 4 + 3;
    for (std::size_t failing = 0; failing <= steps; ++failing) {
        SCOPED_TRACE(failing);
        results.clear();
        connection = std::make_shared<http_client_connection>(&cache, "register.local", 8080);
        // A fresh script drops the error injected in the round before; otherwise failures would
        // pile up and the earliest would hide the later ones.
        next = stream_script{};
        if (failing == 0)
            next.connect_error = boost::asio::error::connection_refused;
        else if (failing <= 4)
            next.write_errors[failing - 1] = injected;
        // Reads of 15 bytes cut the 43 of the answer into exactly the three reads that the step
        // count assumes.
        const auto reads = pieces(ok_answer, 15);
        for (std::size_t i = 0; i < reads.size(); ++i)
            next.reads.push_back(failing == 5 + i ? read_event::failure(injected) : reads[i]);
        start(post_request(body));
        run_ready();
        ASSERT_EQ(results.size(), 1u);
        if (failing == 0)
            EXPECT_EQ(results[0], boost::asio::error::connection_refused);
        else if (failing < steps)
            EXPECT_EQ(results[0], injected);
        else
            EXPECT_FALSE(results[0]);
        EXPECT_EQ(stream().is_open(), failing == steps);
    }
}

// While a connection waits in the cache a read stays armed on it: whatever
// arrives ends it and takes it out of the cache, and so do bytes that wait
// unread when it is taken.
TEST_F(connection_test, idle_connection_in_the_cache_is_dropped_when_anything_arrives) {
    // An event completes the read armed on the idle connection, so the drop happens while it
    // waits. The waiting flag completes no read and comes to light only when the connection is
    // taken from the cache.
    const struct {
        const char* name;
        std::optional<read_event> event;
        bool waiting;
    } cases[] = {
        {"a byte", read_event::data("H"), false},
        {"a whole answer", read_event::data(ok_answer), false},
        {"end of stream", read_event::eof(), false},
        {"an error", read_event::failure(boost::asio::error::connection_reset), false},
        {"bytes waiting unread", std::nullopt, true},
        {"nothing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto idle = cache.acquire("register.local", 8080);
        next.reads = pieces(ok_answer, 0);
        // Started directly with its own callback, because the fixture's start() works on its own
        // connection and not on the one taken from the cache.
        idle->start(post_request(),
                    [](std::shared_ptr<http_client_connection>, boost::system::error_code) {});
        run_ready();
        ASSERT_TRUE(idle->stream_open());
        cache.release(idle, false);
        run_ready();
        auto watched = streams.back();
        EXPECT_TRUE(watched->read_pending);

        // With the test's own reference given up, the weak pointer shows whether the cache has let
        // go of the connection as well.
        const std::weak_ptr<http_client_connection> weak = idle;
        idle.reset();
        if (c.event)
            watched->push(*c.event);
        watched->input_waiting = c.waiting;
        run_ready();
        const bool nothing = !c.event && !c.waiting;
        // With bytes merely waiting, the connection is still held and its stream still open at
        // this point, since nothing has looked at them yet.
        EXPECT_EQ(weak.expired(), c.event.has_value());
        EXPECT_EQ(watched->is_open(), !c.event);

        auto again = cache.acquire("register.local", 8080);
        // Only the quiet connection is handed out again. In the waiting case this acquire is what
        // finds the bytes, drops the old connection and returns another, so the weak pointer
        // expires between the two checks.
        EXPECT_EQ(again == weak.lock(), nothing);
        EXPECT_EQ(weak.expired(), !nothing);
        if (nothing) {
            // The read armed while idle reads the next answer.
            bool answered = false;
            again->start(post_request(), [&](std::shared_ptr<http_client_connection>,
                                             boost::system::error_code error) { answered = !error; });
            run_ready();
            // The first read belonged to the first answer and the second was armed while idle. The
            // new exchange takes that one over; starting its own would put two reads on one
            // stream.
            EXPECT_EQ(watched->reads_started, 2);
            watched->push(read_event::data(ok_answer));
            run_ready();
            EXPECT_TRUE(answered);
        }
        cache.release(again, true);
    }
}

TEST_F(connection_test, quiet_finish_calls_nothing_and_late_completions_are_dropped) {
    // The script is empty, so after both writes the read stays pending, which gives finish() an
    // exchange to break off halfway.
    start(post_request());
    run_ready();
    auto kept = streams.back();
    ASSERT_TRUE(kept->read_pending);
    connection->finish(boost::asio::error::operation_aborted, true, true);
    run_ready();
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(kept->is_open());

    connection.reset();
    run_ready(); // the cancelled deadline lets go of the connection
    // The stream outlives the connection here through the test's reference, and it was given its
    // listener as a plain pointer. Data that comes this late must therefore be dropped and not
    // passed on to an object that is gone.
    kept->push(read_event::data(ok_answer));
    run_ready();
    EXPECT_TRUE(results.empty());
}

} // namespace
} // namespace asio_http
