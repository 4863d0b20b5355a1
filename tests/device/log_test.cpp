/*
 * Runs a device against an emulated register with logging on, then searches the written files for
 * records that must be there and for the password, which must not. The fixture gives each test its
 * own working directory, because the log goes to a path relative to it. The order matters: the
 * devices are gone before the log is shut down, and the log is shut down before its files are
 * read.
 */
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "addin/log.h"
#include "device/process_main.h"
#include "tools/emulator/register_emulator.h"

using namespace ostrel;
using namespace ostrel::process;
using ostrel::emulator::script;

namespace {

// Runs the test in a fresh directory of its own: the log's path is relative.
struct log_test : ::testing::Test {
    std::string previous;
    std::string directory;

    void SetUp() override {
        previous = boost::filesystem::current_path().string();
        // A name no other test holds: create_directory fails on one that exists.
        std::random_device random;
        boost::filesystem::path made;
        do
            made = boost::filesystem::temp_directory_path() / ("device-log-" + std::to_string(random()));
        while (!boost::filesystem::create_directory(made));
        directory = made.string();
        boost::filesystem::current_path(made);
        ostrel::log::init_log();
    }
    // The log is shut down and the working directory moved back before the directory is removed.
    // The test has already shut the log down itself, so this second call has to be harmless.
    void TearDown() override {
        ostrel::log::shutdown_log();
        boost::filesystem::current_path(previous);
        // With an error code, a failed removal does not throw out of the teardown.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(directory, ignored);
    }

    std::string everything_logged() const {
        std::string all;
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(directory)) {
            if (!boost::filesystem::is_regular_file(entry.path()))
                continue;
            std::ifstream in(entry.path().string(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
};

} // namespace

TEST_F(log_test, the_io_thread_logs_its_life_and_no_record_carries_the_password) {
    const std::string password = "Pa55-secret-word";
    emulator::register_emulator reg("kassir", password);
    {
        process_main devices;
        auto [number, handle] = devices.open({"127.0.0.1", reg.port(), "kassir", password});
        model* device = handle.release();
        // The exception must be logged and the I/O thread must live on, since the exchange on the
        // next line needs it.
        boost::asio::post(devices.io_context(), [] { throw std::runtime_error("handler failed"); });
        EXPECT_TRUE(device->information());
        reg.push(script::error(2, "Status"));
        EXPECT_THROW(device->current_status(), model_error);
        // The wrong password contains the right one, so the search below also catches a leak from
        // the refused open.
        EXPECT_THROW(devices.open({"127.0.0.1", reg.port(), "kassir", password + "x"}), model_error);
        devices.reset();
    }
    ostrel::log::shutdown_log();

    const std::string logged = everything_logged();
    EXPECT_NE(logged.find("main thread entered"), std::string::npos);
    EXPECT_NE(logged.find("exception: handler failed"), std::string::npos);
    EXPECT_NE(logged.find("main thread exited"), std::string::npos);
    EXPECT_NE(logged.find("function printer::printer"), std::string::npos);
    EXPECT_NE(logged.find("function printer::~printer"), std::string::npos);
    EXPECT_EQ(logged.find(password), std::string::npos);
    // Finds the password even if only its middle part was logged.
    EXPECT_EQ(logged.find("secret"), std::string::npos);
}
