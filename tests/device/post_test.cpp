/*
 * Covers the blocking calls of a device: each posts an exchange to the I/O thread of process_main
 * and waits for its result, but no longer than a bound. The fixture opens one device on an
 * emulated register, and the tests steer that register through scripts, which spoil a single
 * answer, and through changes to its state. Counting the requests received shows which exchanges
 * really went out, including those whose caller had already given up.
 */
#include "device/printer.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "device/process_main.h"
#include "device_support.h"
#include "tools/emulator/register_emulator.h"

using namespace ostrel;
using namespace ostrel::process;
using ostrel::emulator::script;
using ostrel::test::expect_model_error;

namespace {

const std::int32_t timed_out = static_cast<std::int32_t>(boost::asio::error::timed_out);

struct post_test : ::testing::Test {
    // Declared before devices so that it is destroyed after them, as members go in reverse order.
    emulator::register_emulator reg{"kassir", "pw"};
    process_main devices;
    model* device = nullptr;

    void SetUp() override {
        auto [number, handle] = devices.open({"127.0.0.1", reg.port(), "kassir", "pw"});
        device = handle.release();
        // Opening a device sends requests of its own; clearing them lets the tests count from
        // zero.
        reg.clear_requests();
    }
    void TearDown() override { devices.reset(); }

    printer::post blocking() const { return printer::post(device->printer); }
    std::size_t requests_of(const std::string& root) const {
        std::size_t n = 0;
        for (const auto& r : reg.requests())
            n += r.root == root;
        return n;
    }
};

} // namespace

// One call makes two exchanges, Information and then Status, and returns both records together. A
// registration number of "0" is given back as an empty text.
TEST_F(post_test, information_chains_information_and_status) {
    reg.modify([](emulator::register_state& s) {
        s.shift_open = true;
        s.shift_number = 9;
        s.mode = true;
        s.info.rnm = "0";
    });
    const auto result = device->information();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->information.rnm, L"");
    EXPECT_EQ(result->information.snm, L"OST0012345");
    EXPECT_EQ(result->information.org_title, L"ТОО \"Острел Тест\"");
    EXPECT_TRUE(result->status.shift_open);
    EXPECT_EQ(result->status.shift_number, 9);
    EXPECT_TRUE(result->status.mode);
    const auto requests = reg.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].root, "Information");
    EXPECT_EQ(requests[1].root, "Status");

    // The texts were moved out of the cache; the next answer brings its own.
    EXPECT_EQ(device->printer->cached().information.snm, L"");
    reg.modify([](emulator::register_state& s) { s.info.snm = "NEW-SERIAL"; });
    EXPECT_EQ(device->information()->information.snm, L"NEW-SERIAL");
}

TEST_F(post_test, information_fails_with_the_first_failing_exchange) {
    reg.push(script::error(1, "Information"));
    expect_model_error([&] { device->information(); }, 1, error_kind::kkm);
    EXPECT_EQ(requests_of("Status"), 0u);

    // This time Information succeeds and Status fails, so the totals become two Information
    // requests and one Status: the first call stopped before its Status.
    reg.push(script::http_status(401, "Status"));
    expect_model_error([&] { device->information(); }, 401, error_kind::http);
    EXPECT_EQ(requests_of("Information"), 2u);
    EXPECT_EQ(requests_of("Status"), 1u);

    // A failure is not carried into the next call.
    EXPECT_TRUE(device->information());
}

TEST_F(post_test, current_status_and_join_return_their_records) {
    reg.modify([](emulator::register_state& s) {
        // The register keeps cents and the answer is in units, so 123456 comes back as 1234.56.
        s.cash_cents = 123456;
        s.backlog = emulator::backlog_state{2, 40, "2022-03-31T10:15:00"};
    });
    const auto status = device->current_status();
    ASSERT_TRUE(status);
    EXPECT_DOUBLE_EQ(status->cash_balance, 1234.56);
    EXPECT_EQ(status->backlog.counter, 2);
    EXPECT_EQ(status->backlog.first_number, 40);
    const auto info = blocking().join();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rnm, L"010100012345");
    EXPECT_EQ(info->ip, L"127.0.0.1");

    reg.push(script::renamed("Cashbalance", "CashBalance", "Status"));
    expect_model_error([&] { device->current_status(); }, -1, error_kind::kkm);
}

TEST_F(post_test, requests_that_cannot_be_built_fail_as_internal_before_sending) {
    auto p = blocking();
    expect_model_error([&] { p.process_check(kkm::check{}); }, 0, error_kind::internal, "process_check");
    // The kind says barcode while the line holds text, so the package cannot be turned into a
    // request.
    const kkm::document_package mismatched = {kkm::details::document_position{
        kkm::details::text_string{}, kkm::details::document_position_kind::barcode}};
    expect_model_error([&] { p.print_text(mismatched); }, 0, error_kind::internal, "print_text");
    EXPECT_EQ(reg.request_count(), 0u);
    EXPECT_TRUE(device->current_status());
}

TEST_F(post_test, the_wait_is_bounded_and_a_late_completion_changes_nothing) {
    // The gate holds up the I/O thread inside a handler. The Status posted meanwhile cannot start,
    // so the 300 ms run out before anything is sent.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    boost::asio::post(devices.io_context(), [opened] { opened.wait(); });

    // The late exchange will fail; the one after it must not see that.
    reg.push(script::error(7, "Status"));
    const auto started = std::chrono::steady_clock::now();
    expect_model_error(
        [&] { printer::post(device->printer, std::chrono::milliseconds(300)).current_status(); }, timed_out,
        error_kind::tcp);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    gate.set_value();
    // The abandoned request goes out first and takes the scripted error.
    ASSERT_TRUE(reg.wait_for_requests(1, std::chrono::seconds(20)));

    // Changed only after the abandoned request has arrived, so shift 31 can come only from the
    // second exchange. Two Status requests and no script left show that the first one did go out
    // and used up the error.
    reg.modify([](emulator::register_state& s) { s.shift_number = 31; });
    const auto status = device->current_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shift_number, 31);
    EXPECT_EQ(requests_of("Status"), 2u);
    EXPECT_EQ(reg.pending_scripts(), 0u);
}

// The exchange ends by its own deadline, before the default bound of the waiting caller is
// reached. The device must then work again once the register stops stalling.
TEST_F(post_test, a_stalled_register_makes_the_call_return_within_the_bound) {
    reg.push(script::stalled("Status"));
    const auto started = std::chrono::steady_clock::now();
    expect_model_error([&] { device->current_status(); }, timed_out, error_kind::tcp);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, printer::post::default_wait_bound);
    reg.release_stalls();
    EXPECT_TRUE(device->current_status());
}
