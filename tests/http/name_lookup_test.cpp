#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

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
// ended: nothing crashes, the records still held go once they have ended
// (the leak checker finds any that stays), and lookups go on working. A
// write by the system into a freed record is not seen here: the system's
// code is not instrumented.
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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (name_lookup::free_ended() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(name_lookup::free_ended(), 0u);
}

#if !defined(_WIN32)
[[noreturn]] void quit(int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(code);
}

// Starts a lookup where no thread can be made, and tells how it went.
[[noreturn]] void lookup_with_no_thread_to_spare() {
    // Root is never held to the limit; a user with no threads to spare is.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        quit(2, "cannot become nobody");
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        quit(3, "cannot limit the number of threads");
    name_lookup lookup("localhost", "80");
    if (!lookup.done())
        quit(4, "the refused lookup still runs");
    if (lookup.error() != boost::system::error_code(EAGAIN, boost::system::system_category()))
        quit(5, "ended with " + lookup.error().message());
    quit(0, "");
}
#endif

// glibc runs each lookup on a thread it makes for it. Where it can make
// none, it refuses the lookup at its start, although asking after it goes on
// saying that it runs: the lookup ends there, with the system's reason.
TEST(name_lookup, refused_at_its_start_ends_at_once_with_the_reason) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system's refusals come within the call there, seen at the first look";
#else
    // A process of its own, in which no lookup has run before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lookup_with_no_thread_to_spare(), ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
} // namespace ostrel::platform
