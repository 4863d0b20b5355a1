// The deadline of an exchange runs on the steady clock: a step of the wall
// clock (set by hand, or by time sync) changes nothing of it.
#include "http/http_client.h"

#include "support/test_server.h"
#include "support/wall_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <optional>

namespace asio_http {
namespace {

using testing::ok_response;
using testing::run_until;
using testing::server_action;
using testing::test_server;

TEST(clock_step, wall_clock_steps_leave_the_deadline_where_it_was) {
    const struct {
        const char* name;
        long long step_seconds;
        server_action answer;
        int timeout_ms;
        bool times_out;
    } cases[] = {
        // A wall-clock deadline would fire an hour late.
        {"back an hour, never answered", -3600, server_action::of(server_action::kind::stall), 1000, true},
        // A wall-clock deadline would fire at once.
        {"forward an hour, answered in time", 3600,
         server_action::respond(ok_response("late")).after_delay(std::chrono::milliseconds(500)), 10000,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server made anew for each case keeps the requests of an earlier case out of the count
        // that the wait below relies on.
        test_server server({{c.answer}});
        boost::asio::io_context io;
        http_client client(io);
        std::optional<http_request_result> result;
        const std::string body = "<Status/>";
        client.async_execute([&](http_request_result r) { result = std::move(r); },
                             std::make_shared<http_request>(http_method::post,
                                                            url{"http", "127.0.0.1", "/", "", server.port()},
                                                            "", c.timeout_ms, reserved_text_group{},
                                                            std::vector<std::string>{"Connection: close"},
                                                            std::vector<char>(body.begin(), body.end()), 0),
                             "cancel");
        // Waiting until the server has counted the request puts the step in the middle of an
        // exchange that is already under way. A failure here returns before the clock was touched,
        // so there is nothing to undo.
        ASSERT_TRUE(run_until(io, [&] { return server.request_count() == 1; }));
        ostrel_test_shift_wall_clock(c.step_seconds);
        // The cap of 30 seconds lies past both timeouts (1 and 10 seconds), so a deadline moved an
        // hour back shows up as ended == false rather than as a test that hangs.
        const bool ended = run_until(
            io, [&] { return result.has_value(); }, std::chrono::seconds(30));
        // The opposite step comes before the ASSERT, which returns from the test when it fails and
        // would leave the clock an hour off for later tests in the same process.
        ostrel_test_shift_wall_clock(-c.step_seconds);
        ASSERT_TRUE(ended);
        if (c.times_out) {
            EXPECT_EQ(result->error.value(), static_cast<int>(boost::asio::error::timed_out));
            EXPECT_LT(result->elapsed, 20.0);
        } else {
            EXPECT_FALSE(result->error) << result->error.message();
        }
    }
}

} // namespace
} // namespace asio_http
