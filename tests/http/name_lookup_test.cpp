#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

using boost::asio::ip::tcp;

// Polled as the stream polls it, with a bound of its own.
bool wait_done(name_lookup& lookup) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!lookup.done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Queries the system answers from this machine alone, found or not.
TEST(name_lookup, answers_as_asios_resolver_does) {
    const struct {
        const char* host;
        const char* port;
    } queries[] = {
        {"localhost", "80"},
        {"127.0.0.1", "8080"},
        {"::1", "80"},
        {"", "80"},
        {"", ""},
        {"localhost", "no-such-service"},
        {"localhost", ""},
        {"localhost", "99999"},
    };
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    for (const auto& q : queries) {
        SCOPED_TRACE(std::string("\"") + q.host + "\" \"" + q.port + "\"");
        boost::system::error_code expected_error;
        const auto expected =
            resolver.resolve(q.host, q.port, tcp::resolver::address_configured, expected_error);
        std::vector<tcp::endpoint> expected_endpoints;
        for (const auto& entry : expected)
            expected_endpoints.push_back(entry.endpoint());

        name_lookup lookup(q.host, q.port);
        ASSERT_TRUE(wait_done(lookup));
        EXPECT_EQ(lookup.error(), expected_error) << lookup.error().message();
        EXPECT_EQ(lookup.endpoints(), expected_endpoints);
    }
}

// Walked away from before it could start, while it runs, and after it
// ended: ASan finds a request freed while the system still writes to it.
TEST(name_lookup, abandoned_at_any_point_leaves_nothing_behind) {
    for (int round = 0; round < 200; ++round) {
        auto lookup = std::make_unique<name_lookup>("localhost", "80");
        for (int poll = 0; poll < round % 4; ++poll)
            lookup->done();
        if (round % 5 == 0)
            lookup->abandon();
    }
    name_lookup after("localhost", "80");
    ASSERT_TRUE(wait_done(after));
    EXPECT_FALSE(after.error());
    EXPECT_FALSE(after.endpoints().empty());
}

} // namespace
} // namespace ostrel::platform
