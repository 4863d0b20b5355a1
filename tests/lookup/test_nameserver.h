// The name server that silent_nameserver.sh points the system's lookup at
// (OSTREL_SILENT_NAMESERVER, port 53 over UDP). It receives every query and
// answers none until a test says so: then a name's waiting queries get their
// answer (127.0.0.1, no IPv6 address) and later ones get it at once. So a
// lookup runs for as long as a test likes and ends at a moment it knows.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class test_nameserver {
public:
    // Empty when the program was not started by silent_nameserver.sh.
    static std::optional<std::string> address();

    explicit test_nameserver(const std::string& address);
    ~test_nameserver();
    test_nameserver(const test_nameserver&) = delete;
    test_nameserver& operator=(const test_nameserver&) = delete;

    // Whether a query for the name (lower case, no final dot) came within the bound.
    bool wait_for_query(const std::string& name, std::chrono::milliseconds bound);
    // Answers the name from now on; returns once the waiting queries' answers
    // have been sent, with the moment they were.
    std::chrono::steady_clock::time_point answer(const std::string& name);

private:
    struct query {
        std::vector<std::uint8_t> bytes;
        boost::asio::ip::udp::endpoint from;
    };

    void receive();
    void reply(const query& q);

    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffer;
    boost::asio::ip::udp::endpoint sender;

    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> seen;
    std::set<std::string> answered;
    std::map<std::string, std::vector<query>> waiting;

    std::thread thread;
};

// A test with the name server; skipped where the program was not started by
// silent_nameserver.sh.
class nameserver_test : public ::testing::Test {
protected:
    void SetUp() override {
        const auto address = test_nameserver::address();
        if (!address)
            GTEST_SKIP() << "run through silent_nameserver.sh, which sets OSTREL_SILENT_NAMESERVER";
        server.emplace(*address);
    }

    std::optional<test_nameserver> server;
};

// GetLastError's text for an exchange that ran out of time.
inline const std::string timeout_text = "TCP error: " + std::to_string(boost::asio::error::timed_out);

} // namespace ostrel::test
