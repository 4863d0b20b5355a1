/*
 * Drives http_client over loopback sockets against a scripted test_server and compares two views
 * of each exchange: the result handed to the caller, and the connections and request bytes the
 * server recorded. A typical test scripts the server first, because the request needs its port,
 * then submits requests and runs the io_context until the results come. Client handlers run only
 * while the test runs that context, whereas waiting on the server alone leaves the client standing
 * still; several tests depend on this difference. Connections and requests are numbered from 0, so
 * "accept 25" is the 26th connection.
 */
#include "http/http_client.h"

#include "http/internal/error_category.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <http_parser.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <optional>

namespace asio_http {
namespace {

using testing::connection_script;
using testing::ok_response;
using testing::run_until;
using testing::server_action;
using testing::test_server;
using then = server_action::then;
using kind = server_action::kind;

using clock_type = std::chrono::steady_clock;

// The defaults describe an ordinary XML POST with a 30 second limit, so a test spells out only
// what it is about. The query "ignored=1" is there to be left out: the first test compares the
// whole request text and expects the request line to hold the path alone.
std::shared_ptr<http_request>
make_request(std::uint16_t port, const std::string& body = "<Information/>", int timeout_ms = 30000,
             const std::string& host = "127.0.0.1", int method = http_method::post,
             std::vector<std::string> headers = {"Content-Type: application/xml"},
             const std::string& path = "/") {
    return std::make_shared<http_request>(method, url{"http", host, path, "ignored=1", port}, "", timeout_ms,
                                          reserved_text_group{}, std::move(headers),
                                          std::vector<char>(body.begin(), body.end()), 0);
}

std::string text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The head of a request as the server received it, up to the blank line.
std::string head_of(const std::string& request) {
    // The text must contain a blank line. The 4 keeps the blank line itself in the head, so the
    // rest of the request starts exactly at head_of(request).size().
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

// Members are destroyed in reverse order of declaration: the client goes before the io_context it
// was built on, and the server goes last. Keep that order when adding members.
class client_test : public ::testing::Test {
protected:
    // Returns the index under which the result will be kept.
    std::size_t submit(std::shared_ptr<http_request_interface> request) {
        // The counter is not reset by results.clear(), so an index stays unique through a whole
        // test and a later case cannot pick up the result of an earlier one.
        const std::size_t index = submitted++;
        client->async_execute(
            [this, index](http_request_result result) {
                // Results are appended as they arrive, so their order in the vector is the order
                // of completion, which need not be that of submission.
                results.emplace_back(index, std::move(result));
                // The note puts the result into the server's own event list, where its place can
                // be compared with accepts. A test may also run with no server at all, as the one
                // for a refused connection does.
                if (server)
                    server->note("result " + std::to_string(index));
            },
            std::move(request), "cancel");
        return index;
    }

    // The reference points into the results vector, so it is good only until another result
    // arrives or the vector is cleared. Check it before waiting for the next one.
    const http_request_result& wait_result(std::size_t index) {
        const bool arrived = run_until(*io, [&] { return find(index) != nullptr; });
        EXPECT_TRUE(arrived) << "no result for request " << index;
        // After a time-out the test is already marked as failed; the static empty result only
        // gives the caller something valid to refer to, so its remaining checks can run without a
        // null pointer.
        static const http_request_result none;
        return arrived ? *find(index) : none;
    }

    // Gives null while the result has not arrived, which is what wait_result polls for. The
    // pointer is invalidated by the next result, like the reference from wait_result.
    const http_request_result* find(std::size_t index) const {
        for (const auto& entry : results)
            if (entry.first == index)
                return &entry.second;
        return nullptr;
    }

    // Lets the client work for a while without expecting anything.
    void run_for(std::chrono::milliseconds span) {
        // The condition is never met, so the context keeps running until the span is used up.
        run_until(
            *io, [] { return false; }, span);
    }

    void serve(std::vector<connection_script> scripts, const std::string& address = "127.0.0.1") {
        // The new server is constructed before the old one is destroyed. Read port() after this
        // call, since a port taken earlier belongs to the previous server. If construction throws,
        // the member keeps its former value.
        server = std::make_unique<test_server>(std::move(scripts), address);
    }

    std::unique_ptr<test_server> server;
    std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
    std::unique_ptr<http_client> client = std::make_unique<http_client>(*io);
    // Pairs of submission index and result, in order of completion.
    std::vector<std::pair<std::size_t, http_request_result>> results;
    std::size_t submitted = 0;
};

TEST_F(client_test, sends_the_request_text_and_hands_back_the_response) {
    serve({{server_action::respond(ok_response("<Answer/>", "X-Kind: test\r\n"))}});
    const std::string body = "<Information><User>u</User></Information>";
    auto request = make_request(server->port(), body, 30000, "127.0.0.1", http_method::post,
                                {"Content-Type: application/xml", "Connection: close"});
    const auto& result = wait_result(submit(request));

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.error.value(), 0);
    // The result carries the very same request object, not an equal one, since shared pointers
    // compare by address.
    EXPECT_EQ(result.request, request);
    EXPECT_EQ(result.status, 200);
    // Header lines come back in the order received and without their line ends. The 9 is the
    // length of "<Answer/>".
    EXPECT_EQ(result.headers, (std::vector<std::string>{"Content-Length: 9", "X-Kind: test"}));
    EXPECT_EQ(text(result.body), "<Answer/>");
    EXPECT_GT(result.elapsed, 0.0);

    ASSERT_EQ(server->requests(0).size(), 1u);
    // The comparison is exact, so it also fixes details that are easy to change by accident: Host
    // has no port, the given headers keep their order, and the client adds Content-Length last,
    // even though the caller did not supply it.
    EXPECT_EQ(server->requests(0)[0],
              "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml\r\n"
              "Connection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(client_test, body_larger_than_one_piece_arrives_whole) {
    serve({{server_action::respond(ok_response("ok"))}});
    std::string body(2500, ' ');
    // The running alphabet makes a lost or swapped piece visible, which a body of equal characters
    // would not.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    const auto& result = wait_result(submit(make_request(server->port(), body)));
    EXPECT_FALSE(result.error);
    ASSERT_EQ(server->requests(0).size(), 1u);
    const std::string request = server->requests(0)[0];
    EXPECT_NE(head_of(request).find("Content-Length: 2500\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(head_of(request).size()), body);
}

TEST_F(client_test, response_framings_even_in_small_pieces) {
    // Each case marks the end of the body in its own way. In the chunked one the sizes 3 and 4
    // frame "abc" and "defg", and the caller must get the joined "abcdefg" with no framing left in
    // it. The HEAD answer announces 1234 bytes that will not come, so the client has to finish at
    // the blank line instead of waiting for them.
    const struct {
        const char* name;
        int method;
        std::string response;
        // The close-delimited case needs then::close, because the end of the connection is the
        // only sign that its body is complete. The others stay open, so the client must find the
        // end from the framing.
        then after;
        int status;
        std::string body;
    } cases[] = {
        {"content-length", http_method::post, ok_response("counted"), then::keep_open, 200, "counted"},
        {"chunked", http_method::post,
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         then::keep_open, 201, "abcdefg"},
        {"close-delimited", http_method::post, "HTTP/1.1 200 OK\r\n\r\nto the end", then::close, 200,
         "to the end"},
        {"HEAD with Content-Length", http_method::head, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
         then::keep_open, 200, ""},
    };
    for (const auto& c : cases) {
        // With pieces of one byte, every status line, header and chunk size is split at each
        // possible place, so the parsing must not rely on a line arriving whole.
        for (std::size_t piece : {0, 1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            serve({{server_action::respond(c.response, c.after).in_pieces(piece)}});
            const std::string body = c.method == http_method::head ? "" : "<Status/>";
            const auto& result =
                wait_result(submit(make_request(server->port(), body, 30000, "127.0.0.1", c.method)));
            EXPECT_FALSE(result.error) << result.error.message();
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(text(result.body), c.body);
        }
    }
}

TEST_F(client_test, interim_answer_is_passed_over_for_the_final_one) {
    // A server may send 1xx lines before its answer even unasked; the answer
    // after them is the one the request got.
    const std::string response = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok_response("<Answer/>");
    for (std::size_t piece : {0, 1}) {
        SCOPED_TRACE(piece);
        serve({{server_action::respond(response).in_pieces(piece)}});
        const auto& result = wait_result(submit(make_request(server->port())));
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(result.status, 200);
        // The whole list is compared, so a leftover X-Interim from the 100 answer would fail here.
        EXPECT_EQ(result.headers, std::vector<std::string>{"Content-Length: 9"});
        EXPECT_EQ(text(result.body), "<Answer/>");
        EXPECT_EQ(server->request_count(), 1u);
        results.clear();
    }
}

TEST_F(client_test, parser_errors_reach_the_caller_as_generic_numbers) {
    serve({{server_action::respond("XTTP/1.1 200 OK\r\n\r\n")}});
    const auto& result = wait_result(submit(make_request(server->port())));
    // The wrong first letter stops the parser at once. Its error number is passed on unchanged,
    // but in the generic category, so the message is the system's text for that number and does
    // not describe the parsing problem.
    EXPECT_EQ(result.error.value(), HPE_INVALID_CONSTANT);
    // Error categories are compared by address, since each is a single object.
    EXPECT_EQ(&result.error.category(), &internal::get_generic_category());
    EXPECT_EQ(result.error.message(), boost::system::generic_category().message(HPE_INVALID_CONSTANT));
    EXPECT_EQ(server->accepted(), 1u);
}

TEST_F(client_test, failure_on_a_connection_the_request_opened_is_never_sent_again) {
    // An orderly close is reported as the parser's unexpected end of input, whether or not part of
    // the head had arrived, while a reset keeps the socket error and the system category. In each
    // case the connection was new, so one accept and one request are all the server may see.
    const struct {
        const char* name;
        server_action action;
        int value;
        // A reference, because categories cannot be copied and the check below needs the address
        // of the original.
        const std::error_category& category;
    } cases[] = {
        {"closed before any byte", server_action::of(kind::close_now), HPE_INVALID_EOF_STATE,
         internal::get_generic_category()},
        {"reset before any byte", server_action::of(kind::reset_now), boost::asio::error::connection_reset,
         internal::get_system_category()},
        {"closed inside the head", server_action::respond("HTTP/1.1 200 OK\r\nContent-Le", then::close),
         HPE_INVALID_EOF_STATE, internal::get_generic_category()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{c.action}});
        const auto& result = wait_result(submit(make_request(server->port())));
        EXPECT_EQ(result.error.value(), c.value) << result.error.message();
        EXPECT_EQ(&result.error.category(), &c.category);
        EXPECT_EQ(server->accepted(), 1u);
        EXPECT_EQ(server->request_count(), 1u);
    }
}

TEST_F(client_test, failure_before_any_status_line_gives_an_empty_result) {
    serve({{server_action::of(kind::close_now)}});
    const auto& result = wait_result(submit(make_request(server->port())));
    EXPECT_TRUE(result.error);
    // With no status line read, the status stays 0, which tells this failure from one that broke
    // off in the middle of an answer.
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.headers.empty());
    EXPECT_TRUE(result.body.empty());
}

TEST_F(client_test, stale_kept_open_connection_is_retried_once_on_a_new_one) {
    const struct {
        const char* name;
        server_action second;
    } cases[] = {
        {"closed before any byte", server_action::of(kind::close_now)},
        {"reset before any byte", server_action::of(kind::reset_now)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection answers once and then fails on its second request, before any byte
        // of an answer. The second script is there for the retry on a new connection.
        serve({{server_action::respond(ok_response("first")), c.second},
               {server_action::respond(ok_response("second"))}});
        ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
        // A body different from the first request's shows below that the retry repeats this
        // request and not the earlier one.
        const std::size_t second = submit(make_request(server->port(), "<Again/>"));
        const auto& result = wait_result(second);
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(text(result.body), "second");
        EXPECT_EQ(server->accepted(), 2u);
        EXPECT_EQ(server->requests(0).size(), 2u);
        ASSERT_EQ(server->requests(1).size(), 1u);
        // The request that met the stale connection and the one on the new connection must be the
        // same byte for byte.
        EXPECT_EQ(server->requests(1)[0], server->requests(0)[1]);
        results.clear();
    }
}

TEST_F(client_test, connection_the_server_closed_while_idle_is_retried) {
    // No "Connection: close" in the answer, so the client keeps a connection
    // that the server then closes.
    serve({{server_action::respond(ok_response("first"), then::close)},
           {server_action::respond(ok_response("second"))}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    // This waits on the server only, without running the client's context, so the client has had
    // no chance here to handle the close before the next request is submitted.
    ASSERT_TRUE(server->wait_until([&] {
        // Taken once, so that begin and end belong to the same list.
        const auto events = server->events();
        return std::find(events.begin(), events.end(), "shut 0") != events.end();
    }));
    const auto& result = wait_result(submit(make_request(server->port())));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(text(result.body), "second");
    EXPECT_EQ(server->accepted(), 2u);
}

TEST_F(client_test, retry_is_made_once_and_elapsed_covers_both_attempts) {
    // Both attempts fail. The 200 ms delay lies on the second, so an elapsed time of at least 0.2
    // s proves that the retry was counted, and two accepts prove that no third attempt followed.
    serve({{server_action::respond(ok_response("first")), server_action::of(kind::close_now)},
           {server_action::of(kind::close_now).after_delay(std::chrono::milliseconds(200))}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    const auto before = clock_type::now();
    const auto& result = wait_result(submit(make_request(server->port())));
    const double wall = std::chrono::duration<double>(clock_type::now() - before).count();
    EXPECT_EQ(result.error.value(), HPE_INVALID_EOF_STATE);
    EXPECT_EQ(&result.error.category(), &internal::get_generic_category());
    EXPECT_EQ(server->accepted(), 2u);
    EXPECT_GE(result.elapsed, 0.2);
    EXPECT_LE(result.elapsed, wall);
}

TEST_F(client_test, retry_runs_under_a_fresh_deadline) {
    // Each attempt takes 900 ms, within the limit of 1500 ms, but together they need 1800 ms. The
    // request can succeed only if the retry gets the full limit again, while elapsed still covers
    // both.
    const auto pause = std::chrono::milliseconds(900);
    serve({{server_action::respond(ok_response("first")),
            server_action::of(kind::close_now).after_delay(pause)},
           {server_action::respond(ok_response("second")).after_delay(pause)}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    const auto& result = wait_result(submit(make_request(server->port(), "<Status/>", 1500)));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(text(result.body), "second");
    EXPECT_GE(result.elapsed, 1.8);
}

TEST_F(client_test, no_retry_once_the_response_has_begun) {
    // Only 3 of the 10 announced bytes arrive before the close. The client reports the error
    // together with the status and the partial body, and does not resend, although the connection
    // was a reused one.
    serve({{server_action::respond(ok_response("first")),
            server_action::respond("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", then::close)}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    const auto& result = wait_result(submit(make_request(server->port())));
    EXPECT_EQ(result.error.value(), HPE_INVALID_EOF_STATE);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(text(result.body), "abc");
    EXPECT_EQ(server->accepted(), 1u);
}

TEST_F(client_test, no_retry_after_a_time_out_even_on_a_kept_open_connection) {
    serve({{server_action::respond(ok_response("first")), server_action::of(kind::stall)}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    const auto& result = wait_result(submit(make_request(server->port(), "<Status/>", 300)));
    EXPECT_EQ(result.error, std::error_code(boost::asio::error::timed_out, internal::get_system_category()));
    EXPECT_EQ(server->accepted(), 1u);
    // The context is not run during this wait, so the client must have closed the socket by the
    // time it delivered the time-out.
    EXPECT_TRUE(server->wait_until([&] { return server->peer_closed(0); }));
}

TEST_F(client_test, refused_connection_ends_the_request) {
    // The socket is bound but does not listen, so connecting to its port is refused. Keeping it
    // open holds the port, so no other program can start listening there during the test.
    boost::asio::ip::tcp::socket bound(*io);
    bound.open(boost::asio::ip::tcp::v4());
    bound.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto& result = wait_result(submit(make_request(bound.local_endpoint().port())));
    EXPECT_EQ(result.error,
              std::error_code(boost::asio::error::connection_refused, internal::get_system_category()));
    // Further running time, in which a second result for the same request would show up.
    run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(client_test, at_most_25_run_and_the_26th_starts_after_the_first_result) {
    // The answers are held until released, and both sides close afterwards. No connection can be
    // reused, so the 26th request has to open its own.
    serve({{server_action::hold(ok_response("done"), then::close)}});
    const auto before = clock_type::now();
    for (int i = 0; i < 26; ++i)
        submit(make_request(server->port(), "<n>" + std::to_string(i) + "</n>", 30000, "127.0.0.1",
                            http_method::post, {"Connection: close"}));
    const auto after_submit = clock_type::now();
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 25; }));
    // The count has already reached 25; the extra time gives a wrongly started 26th request a
    // chance to appear.
    run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->accepted(), 25u);
    EXPECT_EQ(server->request_count(), 25u);

    // Which request each connection carries.
    auto index_on = [&](std::size_t connection) {
        // Connections may be accepted in another order than the requests were submitted, so the
        // number is read from the body: "<n>7</n>" gives 7.
        const std::string request = server->requests(connection).at(0);
        const auto open = request.find("<n>") + 3;
        return static_cast<std::size_t>(std::stoul(request.substr(open, request.find("</n>") - open)));
    };
    server->release(0);
    const std::size_t first = index_on(0);
    wait_result(first);
    const auto first_result = clock_type::now();
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 26; }));
    const auto events = server->events();
    const auto noted = std::find(events.begin(), events.end(), "result " + std::to_string(first));
    const auto accepted_26th = std::find(events.begin(), events.end(), "accept 25");
    // Both events are in the server's list, so their positions show that the first result was
    // handed over before the 26th connection was accepted.
    EXPECT_LT(noted - events.begin(), accepted_26th - events.begin());
    EXPECT_EQ(index_on(25), 25u);

    // Completion order, not submission order: release the rest last first.
    std::vector<std::size_t> released;
    // Connection 0 was released above, so the loop stops at 1. Waiting for each result before the
    // next release makes the order of completion certain.
    for (std::size_t connection = 25; connection >= 1; --connection) {
        server->release(connection);
        released.push_back(index_on(connection));
        wait_result(released.back());
    }
    ASSERT_EQ(results.size(), 26u);
    EXPECT_EQ(results[0].first, first);
    for (std::size_t i = 0; i < released.size(); ++i)
        EXPECT_EQ(results[i + 1].first, released[i]);

    // The 26th waited in the queue behind the first.
    const auto* last = find(25);
    ASSERT_NE(last, nullptr);
    // The last request was submitted before after_submit and could not start until the first one
    // finished, so its elapsed time must include that wait in the queue. The 0.001 s leaves room
    // for rounding.
    EXPECT_GE(last->elapsed, std::chrono::duration<double>(first_result - after_submit).count() - 0.001);
    EXPECT_LE(last->elapsed, std::chrono::duration<double>(clock_type::now() - before).count());
    for (const auto& entry : results)
        EXPECT_FALSE(entry.second.error);
}

TEST_F(client_test, idle_connection_released_last_is_used_first) {
    serve({{server_action::hold(ok_response("a")), server_action::respond(ok_response("again")),
            server_action::respond(ok_response("more"))}});
    submit(make_request(server->port()));
    submit(make_request(server->port()));
    // Both requests must be under way before either is released; otherwise the second could reuse
    // the first one's connection.
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 2; }));
    server->release(0);
    // Waiting for the first result before releasing the second connection fixes the order in which
    // the two become idle: 0, then 1.
    ASSERT_TRUE(run_until(*io, [&] { return results.size() == 1; }));
    server->release(1);
    ASSERT_TRUE(run_until(*io, [&] { return results.size() == 2; }));

    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    EXPECT_EQ(server->requests(1).size(), 2u);

    // Two at once: the one released last, then the other.
    const std::size_t c = submit(make_request(server->port()));
    const std::size_t d = submit(make_request(server->port()));
    EXPECT_FALSE(wait_result(c).error);
    EXPECT_FALSE(wait_result(d).error);
    EXPECT_EQ(server->requests(1).size(), 3u);
    EXPECT_EQ(server->requests(0).size(), 2u);
    EXPECT_EQ(server->accepted(), 2u);
}

TEST_F(client_test, failed_exchange_empties_the_cache_of_its_host_and_port) {
    // The first two requests occupy connections 0 and 1, and 1 is released last, so the third goes
    // there and meets the garbage. Had connection 0 been kept, the fourth would get "unused" from
    // it; "fresh" shows that a new one was opened.
    serve({{server_action::hold(ok_response("a")), server_action::respond(ok_response("unused"))},
           {server_action::hold(ok_response("b")), server_action::respond("garbage\r\n\r\n")},
           {server_action::respond(ok_response("fresh"))}});
    submit(make_request(server->port()));
    submit(make_request(server->port()));
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 2; }));
    server->release(0);
    ASSERT_TRUE(run_until(*io, [&] { return results.size() == 1; }));
    server->release(1);
    ASSERT_TRUE(run_until(*io, [&] { return results.size() == 2; }));

    const auto& failed = wait_result(submit(make_request(server->port())));
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(server->requests(1).size(), 2u);
    // The other idle connection was dropped with it.
    EXPECT_TRUE(server->wait_until([&] { return server->peer_closed(0) && server->peer_closed(1); }));
    const auto& fresh = wait_result(submit(make_request(server->port())));
    EXPECT_FALSE(fresh.error);
    EXPECT_EQ(text(fresh.body), "fresh");
    EXPECT_EQ(server->accepted(), 3u);
}

TEST_F(client_test, answer_with_connection_close_leaves_nothing_to_reuse) {
    serve({{server_action::respond(ok_response("one", "Connection: close\r\n"), then::close)}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    EXPECT_EQ(server->accepted(), 2u);
}

// A client that sent "close" never sends on that connection again, and an
// answer that may not be kept (HTTP/1.0 without keep-alive) is not kept.
TEST_F(client_test, connection_is_reused_only_when_neither_side_said_close) {
    const std::vector<std::string> plain = {"Content-Type: application/xml"};
    const struct {
        const char* name;
        std::vector<std::string> request_headers;
        std::string answer;
        // Two requests are sent in each case, so a reused connection means one accept and a
        // dropped one means two. The cases cover letter case, spaces, lists of tokens, repeated
        // fields and names or tokens that merely begin alike, and also that HTTP/1.0 needs an
        // explicit keep-alive.
        bool reused;
    } cases[] = {
        {"request says close",
         {"Content-Type: application/xml", "Connection: close"},
         ok_response("a"),
         false},
        {"close in another case, among tokens", {"connection :  Upgrade, CLOSE "}, ok_response("a"), false},
        {"a name that only begins like it", {"Connection-Extra: close"}, ok_response("a"), true},
        {"neither says close", plain, ok_response("a"), true},
        {"HTTP/1.0 answer", plain, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", false},
        {"HTTP/1.0 answer with keep-alive", plain,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na", true},
        {"HTTP/1.0 answer with keep-alive and close", plain,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\na", false},
        {"HTTP/1.0 answer, close in another case and field", plain,
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nconnection: Upgrade ,CLOSE\r\nContent-Length: "
         "1\r\n\r\na",
         false},
        {"HTTP/1.0 answer, a token that only begins like close", plain,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive, closed\r\nContent-Length: 1\r\n\r\na", true},
        {"HTTP/1.1 answer says close among tokens", plain,
         "HTTP/1.1 200 OK\r\nConnection: Upgrade, Close\r\nContent-Length: 1\r\n\r\na", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        serve({{server_action::respond(c.answer), server_action::respond(c.answer)}});
        for (int i = 0; i < 2; ++i) {
            const auto& result = wait_result(submit(make_request(
                server->port(), "<Status/>", 30000, "127.0.0.1", http_method::post, c.request_headers)));
            EXPECT_FALSE(result.error) << result.error.message();
        }
        EXPECT_EQ(server->accepted(), c.reused ? 1u : 2u);
        if (!c.reused) {
            EXPECT_TRUE(server->wait_until([&] { return server->peer_closed(0); }));
        }
    }
}

// A register that registers a check and closes without answering must not
// get it a second time: the check went on a connection of its own.
TEST_F(client_test, request_that_said_close_is_never_sent_again_on_its_connection) {
    // The third script is there to expose a retry: a check sent again would be answered with
    // "resent" and end without an error. The close after "first" would likewise show up if the
    // second check went on connection 0.
    serve({{server_action::respond(ok_response("first")), server_action::of(kind::close_now)},
           {server_action::of(kind::close_now)},
           {server_action::respond(ok_response("resent"))}});
    const std::vector<std::string> headers = {"Content-Type: application/xml", "Connection: close"};
    ASSERT_FALSE(wait_result(submit(make_request(server->port(), "<FiscalCheck/>", 30000, "127.0.0.1",
                                                 http_method::post, headers)))
                     .error);
    const auto& result = wait_result(submit(
        make_request(server->port(), "<FiscalCheck/>", 30000, "127.0.0.1", http_method::post, headers)));
    EXPECT_EQ(result.error.value(), HPE_INVALID_EOF_STATE);
    EXPECT_EQ(server->request_count(), 2u);
    EXPECT_EQ(server->requests(0).size(), 1u);
    EXPECT_EQ(server->requests(1).size(), 1u);
}

// A second answer on a kept-open connection would otherwise be taken for the
// answer to the next request, and every later one would be one behind.
TEST_F(client_test, answer_arriving_on_an_idle_connection_drops_it) {
    serve({{server_action::respond(ok_response("first")), server_action::respond(ok_response("unused"))},
           {server_action::respond(ok_response("second"))}});
    ASSERT_EQ(text(wait_result(submit(make_request(server->port()))).body), "first");
    server->send_unasked(0, ok_response("stray"));
    // Here the client's context has to run, because the client must itself read the stray answer
    // in order to drop the idle connection.
    ASSERT_TRUE(run_until(*io, [&] { return server->peer_closed(0); }));
    const auto& result = wait_result(submit(make_request(server->port())));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(text(result.body), "second");
    EXPECT_EQ(server->requests(0).size(), 1u);
    EXPECT_EQ(server->accepted(), 2u);
}

TEST_F(client_test, unusable_requests_are_refused_without_touching_the_network) {
    serve({{server_action::respond(ok_response("never"))}});
    const auto port = server->port();
    // The method codes lie outside the accepted range, and a line end in the host, path or a
    // header line would break the request head into extra lines. Each case must end in EINVAL,
    // delivered through the handler like other results, with the same request pointer, null
    // included.
    const struct {
        const char* name;
        std::shared_ptr<http_request_interface> request;
    } cases[] = {
        {"method code 4", make_request(port, "<x/>", 30000, "127.0.0.1", 4)},
        {"method code -1", make_request(port, "<x/>", 30000, "127.0.0.1", -1)},
        {"no request", nullptr},
        {"line end in the host", make_request(port, "<x/>", 30000, "127.0.0.1\r\nX-Injected: 1")},
        {"line end in a header line", make_request(port, "<x/>", 30000, "127.0.0.1", http_method::post,
                                                   {"Content-Type: text/xml\nX-Injected: 1"})},
        {"line end in the path", make_request(port, "<x/>", 30000, "127.0.0.1", http_method::post, {},
                                              "/ HTTP/1.1\r\nX-Injected: 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        const std::size_t index = submit(c.request);
        EXPECT_TRUE(results.empty()); // never inside async_execute
        const auto& result = wait_result(index);
        EXPECT_EQ(result.error, std::error_code(EINVAL, internal::get_generic_category()));
        EXPECT_EQ(result.request, c.request);
    }
    // With an empty handler there is nothing to call back, so the only thing to check is that no
    // connection is made.
    client->async_execute(completion_handler(), make_request(port), "cancel");
    run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server->accepted(), 0u);

    // A good request at the end shows that the refusals left the client usable, and that the
    // server could be reached all along.
    ASSERT_FALSE(wait_result(submit(make_request(port))).error);
}

TEST_F(client_test, works_over_ipv6_loopback) {
    try {
        serve({{server_action::respond(ok_response("six"))}}, "::1");
    } catch (const boost::system::system_error&) {
        // Skipping leaves the test function at once, which matters because the server was not
        // created.
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const auto& result = wait_result(submit(make_request(server->port(), "<x/>", 30000, "::1")));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(text(result.body), "six");
}

TEST_F(client_test, client_gone_while_running_still_delivers_the_result) {
    serve({{server_action::hold(ok_response("late"))}});
    const std::size_t index = submit(make_request(server->port()));
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 1; }));
    // The request has already reached the server, and the exchange under way outlives the client
    // object, so its handler is still called once the answer is released.
    client.reset();
    server->release(0);
    const auto& result = wait_result(index);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(text(result.body), "late");
}

TEST_F(client_test, client_gone_during_a_retry_calls_no_handler_and_closes_the_socket) {
    serve({{server_action::respond(ok_response("first")), server_action::of(kind::close_now)},
           {server_action::of(kind::stall)}});
    ASSERT_FALSE(wait_result(submit(make_request(server->port()))).error);
    submit(make_request(server->port()));
    // Waits until the retry has reached the second connection, so that the client is destroyed in
    // the middle of it.
    ASSERT_TRUE(run_until(*io, [&] { return server->requests(1).size() == 1; }));
    client.reset();
    // The context is not run here, so the socket must be closed by destroying the client and not
    // by some later handler.
    EXPECT_TRUE(server->wait_until([&] { return server->peer_closed(1); }));
    run_for(std::chrono::milliseconds(50));
    // The one result is that of the first request; the request being retried ends without one.
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(client_test, destroying_client_and_context_with_requests_in_flight_calls_no_handler) {
    serve({{server_action::of(kind::stall)}});
    // Five more than may run at once, so the client is destroyed with requests both in flight and
    // in the queue.
    for (int i = 0; i < 30; ++i)
        submit(make_request(server->port()));
    ASSERT_TRUE(run_until(*io, [&] { return server->request_count() == 25; }));
    client.reset();
    io.reset(); // the manager goes with the last of its pending operations
    // With the context gone, only the server's view is left to check: all 25 sockets must be
    // closed, which shows that nothing kept the pending exchanges alive.
    EXPECT_TRUE(server->wait_until([&] {
        for (std::size_t connection = 0; connection < 25; ++connection)
            if (!server->peer_closed(connection))
                return false;
        return true;
    }));
    EXPECT_TRUE(results.empty());
    // The five queued requests must not have been started while everything was being torn down.
    EXPECT_EQ(server->accepted(), 25u);
}

} // namespace
} // namespace asio_http
