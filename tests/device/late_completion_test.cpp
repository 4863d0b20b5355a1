// An exchange whose waiter gave up at the bound completes later, while the
// next operation of the same device is still running.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "device/process_main.h"
#include "device_support.h"
#include "support/test_server.h"

using namespace ostrel;
using namespace ostrel::process;
using asio_http::testing::connection_script;
using asio_http::testing::ok_response;
using asio_http::testing::server_action;
using asio_http::testing::test_server;
using ostrel::test::expect_model_error;

namespace {

std::string information_answer(const std::string& serial) {
    return "<Information><Errorcode>0</Errorcode><Rnm>010100012345</Rnm><Tnm>KKT-1</Tnm><Snm>" + serial +
           "</Snm><PosTitle>-</PosTitle><PosAddress>-</PosAddress><OrgTitle>-</OrgTitle>"
           "<OrgAddress>-</OrgAddress><Biniin>123456789012</Biniin><Okved>-</Okved>"
           "<DomainType>-</DomainType><Inm>9988</Inm><Ip>-</Ip><Port>0</Port></Information>";
}

std::string status_answer(int shift) {
    return "<Status><Errorcode>0</Errorcode><Demomode>0</Demomode><Mode>1</Mode><Registration>1</"
           "Registration>"
           "<Shiftopen>1</Shiftopen><Shiftnumber>" +
           std::to_string(shift) +
           "</Shiftnumber><Ticketnumber>1</Ticketnumber><Documentnumber>2</Documentnumber>"
           "<Checknumber>3</Checknumber><Paperpresent>1</Paperpresent><Cashbalance>10.5</Cashbalance></"
           "Status>";
}

// One answer per connection; the client closes each one after its answer,
// which the server sees.
server_action answer(const std::string& body) {
    return server_action::respond(ok_response(body, "Connection: close\r\n"));
}
server_action held(const std::string& body) {
    return server_action::hold(ok_response(body, "Connection: close\r\n"));
}

} // namespace

TEST(late_completion, an_abandoned_exchange_ending_inside_the_information_pair_takes_nothing_from_it) {
    // 0: Information of open; 1: the abandoned Status; 2 and 3: the
    // Information and Status of the next GetDataKKT.
    test_server server(
        {connection_script{answer(information_answer("FIRST"))}, connection_script{held(status_answer(7))},
         connection_script{answer(information_answer("SECOND"))}, connection_script{held(status_answer(8))}});
    process_main devices;
    auto [number, handle] = devices.open({"127.0.0.1", server.port(), "kassir", "pw"});
    model* device = handle.release();

    expect_model_error(
        [&] { printer::post(device->printer, std::chrono::milliseconds(300)).current_status(); },
        static_cast<std::int32_t>(boost::asio::error::timed_out), error_kind::tcp);

    auto next = std::async(std::launch::async, [device] { return device->information(); });
    // The next Information has been read once its Status request is in.
    ASSERT_TRUE(server.wait_until([&] { return server.request_count() == 4; }));
    server.release(1);
    ASSERT_TRUE(server.wait_until([&] { return server.peer_closed(1); }));
    server.release(3);

    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto info = next.get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->information.snm, L"SECOND");
    EXPECT_EQ(info->information.rnm, L"010100012345");
    EXPECT_EQ(info->status.shift_number, 8);
    devices.reset();
}

// Close of the last device and Done do not wait for an exchange whose waiter
// gave up: the stopped I/O thread leaves it, its socket is closed, and the
// next device gets its own answers.
TEST(late_completion, closing_the_last_device_or_done_leaves_an_abandoned_exchange_at_once) {
    for (const bool done : {false, true}) {
        SCOPED_TRACE(done ? "Done" : "Close");
        test_server server({connection_script{answer(information_answer("FIRST"))},
                            connection_script{server_action::of(server_action::kind::stall)},
                            connection_script{answer(information_answer("NEXT"))}});
        process_main devices;
        auto [number, handle] = devices.open({"127.0.0.1", server.port(), "kassir", "pw"});
        model* device = handle.release();
        expect_model_error(
            [&] { printer::post(device->printer, std::chrono::milliseconds(300)).current_status(); },
            static_cast<std::int32_t>(boost::asio::error::timed_out), error_kind::tcp);
        ASSERT_TRUE(server.wait_until([&] { return server.request_count() == 2; }));

        // The exchange itself would wait 30 s for its deadline.
        const auto started = std::chrono::steady_clock::now();
        if (done)
            devices.reset();
        else
            devices.close(std::to_wstring(static_cast<std::uint32_t>(number)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_FALSE(devices.running());
        EXPECT_TRUE(server.wait_until([&] { return server.peer_closed(1); }));

        auto [next_number, next] = devices.open({"127.0.0.1", server.port(), "kassir", "pw"});
        EXPECT_EQ(next->serial, L"NEXT");
        next.release();
        devices.reset();
    }
}

// The library's unload destroys the registry, here with an exchange still
// waiting for its register: the thread is stopped and joined at once, and
// the exchange goes with its socket.
TEST(late_completion, registry_destroyed_with_an_exchange_waiting_for_its_register_ends_cleanly) {
    OSTREL_SKIP_WHERE_UNLOAD_MAY_NOT_JOIN();
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        test_server server({connection_script{answer(information_answer("FIRST"))},
                            connection_script{server_action::of(server_action::kind::stall)}});
        auto devices = std::make_unique<process_main>();
        auto [number, handle] = devices->open({"127.0.0.1", server.port(), "kassir", "pw"});
        model* device = handle.release();
        expect_model_error(
            [&] { printer::post(device->printer, std::chrono::milliseconds(50)).current_status(); },
            static_cast<std::int32_t>(boost::asio::error::timed_out), error_kind::tcp);
        ASSERT_TRUE(server.wait_until([&] { return server.request_count() == 2; }));
        const auto started = std::chrono::steady_clock::now();
        devices = nullptr;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_TRUE(server.wait_until([&] { return server.peer_closed(1); }));
    }
}
