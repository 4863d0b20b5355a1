/*
 * Exercises the registry that numbers open devices and runs the io thread that serves them, with
 * an emulated register answering over loopback. Opening a device sends an Information request;
 * success enters the device under the next number, and failure gives the number back. The thread
 * runs while at least one device is open, and is stopped and joined when the last one goes,
 * whether by close, reset or a dropped handle. Devices remember which object opened them, so that
 * a reset can end just that object's devices.
 */
#include "device/process_main.h"

#include <chrono>
#include <future>
#include <memory>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "device_support.h"
#include "tools/emulator/register_emulator.h"

using namespace ostrel;
using namespace ostrel::process;
using ostrel::emulator::script;
using ostrel::test::expect_model_error;

namespace {

// Makes set_counter callable from the tests, so that the wrap of a 32-bit counter can be reached
// without billions of opens.
struct test_registry : process_main {
    using process_main::set_counter;
};

struct registry_test : ::testing::Test {
    // Members are destroyed in reverse order, so the emulator declared first outlives the registry
    // that talks to it. The "&" in the password makes each login depend on correct escaping.
    emulator::register_emulator reg{"kassir", "S3cret&pw"};
    test_registry devices;

    parameters params() const { return {"127.0.0.1", reg.port(), "kassir", "S3cret&pw"}; }

    std::uint32_t open(object_id opener = object_id{}) {
        auto [number, device] = devices.open(params(), opener);
        // Letting go of the handle is what keeps the device in the registry; otherwise the
        // handle's destructor would remove it on return.
        device.release();
        return static_cast<std::uint32_t>(number);
    }

    void TearDown() override { devices.reset(); }
};

// A loopback port that nothing listens on.
std::uint16_t refused_port() {
    boost::asio::io_context io;
    // Port 0 makes the system choose a free port. The acceptor closes on return, so a later
    // connection to that number is refused.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

} // namespace

TEST_F(registry_test, numbers_count_from_one_and_a_failed_open_gives_its_number_back) {
    EXPECT_EQ(open(), 1u);
    EXPECT_EQ(open(), 2u);
    // The failing open would have become number 3; it gives that back, so the next success is 3
    // and not 4.
    reg.push(script::error(1, "Information"));
    expect_model_error([&] { devices.open(params()); }, 1, error_kind::kkm);
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_EQ(open(), 3u);
}

TEST_F(registry_test, open_keeps_the_serial_number_and_sends_the_information_request) {
    ASSERT_EQ(open(), 1u);
    EXPECT_EQ(devices.get(L"1")->serial, L"OST0012345");
    EXPECT_EQ(devices.get(L"1")->params.port, reg.port());

    const auto requests = reg.requests();
    // A single request shows that the serial number and the parameters are kept from opening, not
    // fetched when they are looked up.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/xml");
    EXPECT_EQ(requests[0].header("Connection"), "close");
    EXPECT_EQ(requests[0].body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Information><User>kassir</User>"
                                "<Password>S3cret&amp;pw</Password></Information>");
}

TEST_F(registry_test, a_failed_open_leaves_no_device_and_stops_the_io_thread) {
    struct row {
        const char* what;
        // Deferred to a function so that each scripted answer is queued just before its own open,
        // not all together when the table is built.
        std::function<void()> arrange;
        std::int32_t code;
        error_kind kind;
    };
    const std::uint16_t closed = refused_port();
    const row rows[] = {
        {"register error", [&] { reg.push(script::error(1, "Information")); }, 1, error_kind::kkm},
        {"HTTP 401", [&] { reg.push(script::http_status(401, "Information")); }, 401, error_kind::http},
        {"not XML", [&] { reg.push(script::raw_body("not xml", 200, "Information")); }, 1, error_kind::xml},
        {"missing field", [&] { reg.push(script::missing("Port", "Information")); }, -1, error_kind::kkm},
    };
    for (const auto& r : rows) {
        r.arrange();
        expect_model_error([&] { devices.open(params()); }, r.code, r.kind, r.what);
        EXPECT_EQ(devices.size(), 0u) << r.what;
        // The thread is started for the attempt and must be stopped again when no device came of
        // it.
        EXPECT_FALSE(devices.running()) << r.what;
    }

    auto wrong_password = params();
    wrong_password.password = "other";
    // Nothing is scripted here: the emulator itself rejects the password with code 2.
    expect_model_error([&] { devices.open(wrong_password); }, 2, error_kind::kkm);

    auto nobody = params();
    nobody.port = closed;
    expect_model_error([&] { devices.open(nobody); }, boost::asio::error::connection_refused,
                       error_kind::tcp);
    EXPECT_FALSE(devices.running());

    // Six opens have failed by now, and each returned its number, so counting still starts at 1.
    EXPECT_EQ(open(), 1u);
    EXPECT_TRUE(devices.running());
}

TEST_F(registry_test, closing_the_last_device_joins_the_thread_and_numbers_go_on) {
    ASSERT_EQ(open(), 1u);
    // Unlike a failed open, closing does not give the number back, so an old id cannot come to
    // mean a newer device.
    devices.close(L"1");
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_FALSE(devices.running());
    EXPECT_EQ(open(), 2u);
    EXPECT_TRUE(devices.running());
    // The restarted context serves the new device.
    EXPECT_TRUE(devices.get(L"2")->current_status());
}

TEST_F(registry_test, device_ids_follow_lexical_cast_rules) {
    EXPECT_THROW(devices.get(L"1"), invalid_handle);
    ASSERT_EQ(open(), 1u);
    ASSERT_EQ(open(), 2u);
    model* first = devices.get(L"1");
    model* second = devices.get(L"2");
    EXPECT_NE(first, second);
    EXPECT_EQ(devices.get(L"+1"), first);
    EXPECT_EQ(devices.get(L"-4294967295"), first); // "-" wraps modulo 2^32
    EXPECT_EQ(devices.get(L"0002"), second);
    // "3", "0" and "-1" convert but name no device, -1 becoming 4294967295. The rest do not
    // convert: spaces, a fraction, a hex prefix and a full-width digit are all refused, and
    // 4294967297 is out of range instead of wrapping to 1.
    for (const wchar_t* bad : {L"3", L"0", L"abc", L"1.0", L"", L" 1", L"1 ", L"0x1", L"-1", L"+",
                               L"4294967297", L"1\u00a0", L"\uff11"}) {
        EXPECT_THROW(devices.get(bad), invalid_handle) << std::wstring(bad).size();
    }
    // Not a runtime error: the frame treats it as an internal failure.
    try {
        devices.get(L"abc");
        FAIL();
    } catch (const std::runtime_error&) {
        FAIL() << "invalid_handle must not be a runtime_error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid handle");
    }
}

TEST_F(registry_test, close_ignores_ids_that_name_no_device) {
    ASSERT_EQ(open(), 1u);
    // The same kinds of id that make get throw are passed over silently by close.
    for (const wchar_t* id : {L"abc", L"7", L"", L"1.0", L"-1"})
        EXPECT_NO_THROW(devices.close(id));
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.running());
}

TEST_F(registry_test, reset_ends_every_device_and_keeps_the_counter) {
    ASSERT_EQ(open(), 1u);
    ASSERT_EQ(open(), 2u);
    devices.reset();
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_FALSE(devices.running());
    EXPECT_THROW(devices.get(L"1"), invalid_handle);
    devices.reset(); // nothing running: harmless
    // Reset clears the devices but not the count, so numbers handed out before it are not
    // repeated.
    EXPECT_EQ(open(), 3u);
}

TEST_F(registry_test, done_of_one_object_ends_the_devices_it_opened_and_no_other) {
    const object_id a = new_object_id();
    const object_id b = new_object_id();
    ASSERT_EQ(open(a), 1u);
    ASSERT_EQ(open(b), 2u);
    ASSERT_EQ(open(a), 3u);
    model* first = devices.get(L"1");

    devices.reset(b);
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_THROW(devices.get(L"2"), invalid_handle);
    EXPECT_TRUE(devices.running());
    // The same pointer as before: ending one object's devices must not move or recreate those of
    // another, since callers hold on to it.
    EXPECT_EQ(devices.get(L"1"), first);
    EXPECT_TRUE(first->current_status());
    // An object may open again after its reset, and its old number 2 is not reused.
    EXPECT_EQ(open(b), 4u);

    // This ends 1 and 3 together, leaving 4, which belongs to b.
    devices.reset(a);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.running());
    EXPECT_TRUE(devices.get(L"4")->current_status());
    devices.reset(b);
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_FALSE(devices.running());
    EXPECT_EQ(open(a), 5u);
}

// What is left to end when devices were closed by another object than their
// opener, failed to open, or were never opened by the object that ends.
TEST_F(registry_test, done_counts_only_the_devices_still_open_whoever_closed_them) {
    const object_id a = new_object_id();
    const object_id b = new_object_id();
    const object_id never_opened = new_object_id();
    EXPECT_NE(a, b);

    devices.reset(a); // nothing open at all: harmless
    EXPECT_FALSE(devices.running());

    ASSERT_EQ(open(a), 1u);
    ASSERT_EQ(open(b), 2u);
    devices.close(L"1"); // as B would
    devices.reset(never_opened);
    // Object a has nothing left, since its one device was closed by id. Ending it must not stop
    // the thread that still serves device 2.
    devices.reset(a);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.running());
    // Not a context renewed under it: the device still talks to its register.
    EXPECT_TRUE(devices.get(L"2")->current_status());

    reg.push(script::error(1, "Information"));
    expect_model_error([&] { devices.open(params(), a); }, 1, error_kind::kkm);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.running());
    devices.reset(a);
    EXPECT_TRUE(devices.get(L"2")->current_status());
    // The failed open left neither a device nor a used number behind, so a gets 3.
    EXPECT_EQ(open(a), 3u);

    devices.close(L"2"); // as A would
    devices.reset(b);
    // The device left is number 3, opened by a, so ending b does not touch it.
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices.running());
    devices.reset(a);
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_FALSE(devices.running());
}

TEST_F(registry_test, after_the_counter_wraps_a_free_number_is_picked) {
    ASSERT_EQ(open(), 1u);
    model* first = devices.get(L"1");

    // The counter holds the last number given, so the next open gets the 32-bit maximum and the
    // one after that has to wrap.
    devices.set_counter(number_t{std::numeric_limits<std::uint32_t>::max() - 1});
    EXPECT_EQ(open(), 4294967295u);
    // Next would be 0 (never handed out), then 1 (in use).
    EXPECT_EQ(open(), 2u);

    // The search now passes 0 and the used 1 and 2, and tries 3. The open fails, so 3 is given
    // back; devices 1, 2 and 4294967295 must survive, and the next open gets 3 again.
    devices.set_counter(number_t{std::numeric_limits<std::uint32_t>::max()});
    reg.push(script::error(5, "Information"));
    expect_model_error([&] { devices.open(params()); }, 5, error_kind::kkm);
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices.get(L"1"), first);
    EXPECT_TRUE(first->current_status());
    EXPECT_EQ(open(), 3u);
}

TEST_F(registry_test, a_device_kept_by_the_caller_stays_and_a_dropped_handle_removes_it) {
    {
        // The handle owns the registration until it is released, so leaving the scope closes the
        // device, stops the thread and returns the number.
        auto handle = devices.open(params());
        EXPECT_EQ(std::get<0>(handle), number_t{1});
        EXPECT_EQ(devices.size(), 1u);
    } // not released: the caller failed before 1C got the DeviceID
    EXPECT_EQ(devices.size(), 0u);
    EXPECT_FALSE(devices.running());
    EXPECT_EQ(open(), 1u);
}

TEST_F(registry_test, the_io_thread_survives_a_throwing_handler) {
    ASSERT_EQ(open(), 1u);
    boost::asio::post(devices.io_context(), [] { throw std::runtime_error("handler failed"); });
    // Throws something that is not a std::exception, which a catch of that type alone would let
    // through to end the process.
    boost::asio::post(devices.io_context(), [] { throw 5; });
    // Changing the register after the opening makes the 12 below proof of a new exchange on the
    // surviving thread.
    reg.modify([](emulator::register_state& s) { s.shift_number = 12; });
    const auto status = devices.get(L"1")->current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shift_number, 12);
    EXPECT_TRUE(devices.running());
}

TEST_F(registry_test, a_handler_that_does_not_return_is_let_go_at_the_bound) {
    ASSERT_EQ(open(), 1u);
    std::promise<void> gate;
    std::promise<void> inside;
    auto let_go = gate.get_future().share();
    // The future is captured by value because this handler may outlast the test's own variables;
    // the reference to inside is not used after the wait begins.
    boost::asio::post(devices.io_context(), [let_go, &inside] {
        inside.set_value();
        let_go.wait();
    });
    // Waits until the handler is really running, so that close meets a busy thread and not an
    // unstarted handler it could discard.
    inside.get_future().wait();

    const auto started = std::chrono::steady_clock::now();
    devices.close(L"1");
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              process_main::join_bound + std::chrono::seconds(10));
    EXPECT_FALSE(devices.running());
    // A fresh thread and context serve the next device.
    EXPECT_EQ(open(), 2u);
    EXPECT_TRUE(devices.get(L"2")->current_status());
    // Frees the abandoned thread, which would otherwise stay blocked.
    gate.set_value();
}

TEST(registry_unload, a_registry_destroyed_with_its_thread_running_stops_and_joins_it) {
    OSTREL_SKIP_WHERE_UNLOAD_MAY_NOT_JOIN();
    emulator::register_emulator reg{"kassir", "pw"};
    auto devices = std::make_unique<process_main>();
    auto [number, handle] = devices->open({"127.0.0.1", reg.port(), "kassir", "pw"});
    // Released so that the device stays registered and the thread is still running when the
    // registry is destroyed.
    handle.release();
    ASSERT_TRUE(devices->running());
    std::promise<void> ran;
    auto ended = ran.get_future();
    // Queued behind nothing, it runs before the stop or goes with the context.
    boost::asio::post(devices->io_context(), [guard = std::shared_ptr<std::promise<void>>(
                                                  &ran, [](std::promise<void>* p) { p->set_value(); })] {});
    // The work guard is still held: only stopping the context ends the
    // thread, and a joinable thread destroyed would end the process.
    devices = nullptr;
    // A zero wait is enough, because the destructor must have finished with the handler before it
    // returned.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}
