// Lookups that end when the test lets them: their name server holds the
// queries until it is told to answer. The end is seen promptly, and a lookup
// left to the system after its deadline is looked after when it ends after
// the add-in has gone or before. Run by silent_nameserver.sh.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/internal/generic_stream.h"
#include "platform/name_lookup.h"
#include "tests/lookup/driving.h"
#include "tests/lookup/test_nameserver.h"
#include "tests/lookup/watchdog.h"
#include "tools/host_harness/host_harness.h"
#include "tools/portable/portable.h"

namespace {

using ostrel::host::addin_library;
using ostrel::host::temp_cwd;
using ostrel::test::open_device;
using ostrel::test::timeout_text;
using ostrel::test::watchdog;
using steady = std::chrono::steady_clock;

class lookup_answered_late : public ostrel::test::nameserver_test {};

// When the stream reported its connection.
class connect_clock : public asio_http::internal::transport_layer {
public:
    void on_connect(const boost::system::error_code& e) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            error = e;
            when = steady::now();
        }
        signal.notify_all();
    }

    bool wait(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return signal.wait_for(lock, bound, [this] { return when.has_value(); });
    }

    std::mutex mutex;
    std::condition_variable signal;
    boost::system::error_code error;
    std::optional<steady::time_point> when;
};

// An I/O context run by a thread of its own while it lives.
class io_thread {
public:
    io_thread() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~io_thread() {
        work.reset();
        io.stop();
        thread.join();
    }

    // Runs the work there and waits for it.
    template <class Work>
    void run(Work job) {
        std::promise<void> ran;
        boost::asio::post(io, [&] {
            job();
            ran.set_value();
        });
        ran.get_future().get();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

TEST_F(lookup_answered_late, its_end_is_seen_within_about_a_millisecond) {
    watchdog dog(std::chrono::seconds(90));
    io_thread io;
    // Listening, never accepting: the connection completes in its backlog.
    boost::asio::ip::tcp::acceptor peer(
        io.io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(peer.local_endpoint().port());

    std::vector<double> late_ms;
    for (int round = 0; round < 11; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "kassa-" + std::to_string(round) + ".answers-later.test";
        connect_clock listener;
        std::shared_ptr<asio_http::internal::transport_layer> stream;
        io.run([&] { stream = asio_http::internal::make_generic_stream(&listener, io.io, name, port); });
        ASSERT_TRUE(server->wait_for_query(name, std::chrono::seconds(10)));
        // Long enough for the stream to ask as seldom as it ever does.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto answered = server->answer(name);
        ASSERT_TRUE(listener.wait(std::chrono::seconds(10)));
        EXPECT_FALSE(listener.error) << listener.error.message();
        late_ms.push_back(std::chrono::duration<double, std::milli>(*listener.when - answered).count());
        io.run([&] {
            stream->close();
            stream.reset();
        });
    }

    std::ostringstream all;
    for (const double ms : late_ms)
        all << " " << ms;
    std::sort(late_ms.begin(), late_ms.end());
    // About 1 ms after the answer, and the connection on loopback; a
    // busy machine may hold up a few rounds, not most of them.
    EXPECT_LE(late_ms[late_ms.size() / 2], 10.0) << "ms from the answer to the connection:" << all.str();
    std::cout << "ms from the answer to the connection:" << all.str() << "\n";
}

// glibc cannot take back a lookup that runs: it is left to the system, and
// its record is freed once it has ended, here by the unload. The leak
// checker at the program's end sees a record that nothing freed.
TEST_F(lookup_answered_late, a_lookup_that_ended_after_its_deadline_is_freed_at_the_unload) {
    temp_cwd dir;
    watchdog dog(std::chrono::seconds(90));
    const std::string name = "kassa.answers-after-the-deadline.test";
    auto library = std::make_unique<addin_library>();
    const std::string path = library->path();
    auto object = library->create();
    const auto start = steady::now();
    const auto opened = open_device(*object, name, 9);
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(opened.error, timeout_text);
    EXPECT_GE(std::chrono::duration<double>(steady::now() - start).count(), 25.0);
    server->answer(name);
    // The system has the answer within a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    object.reset();
    library.reset();
    EXPECT_FALSE(ostrel::portable::library_loaded(path));
    // glibc's spare entries point at the records of the lookups they served
    // until they serve others: a few lookups here, so that the checker finds
    // a record that nothing freed.
    for (int i = 0; i < 4; ++i) {
        ostrel::platform::name_lookup lookup("localhost", "80");
        const auto give_up = steady::now() + std::chrono::seconds(10);
        while (!lookup.done() && steady::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(lookup.error()) << lookup.error().message();
    }
}

// The add-in in a host of its own that loads no Winsock: the lookup ends
// seconds after the add-in has gone, and the host lives on.
TEST_F(lookup_answered_late, a_lookup_that_ends_after_the_unload_leaves_the_host_running) {
    temp_cwd dir;
    watchdog dog(std::chrono::seconds(120));
    const char* loader = std::getenv("OSTREL_BARE_LOADER");
    ASSERT_NE(loader, nullptr) << "OSTREL_BARE_LOADER names the loader";
    const std::string name = "kassa.answers-after-the-unload.test";
    std::future<int> exit_code = std::async(std::launch::async, [&] {
        return ostrel::portable::run_program(loader,
                                             {addin_library::default_path(), name, timeout_text, dir.path()});
    });
    const std::filesystem::path unloaded = std::filesystem::path(dir.path()) / "unloaded";
    while (!std::filesystem::exists(unloaded) &&
           exit_code.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    }
    if (std::filesystem::exists(unloaded)) {
        server->answer(name);
        std::ofstream(std::filesystem::path(dir.path()) / "answered") << "answered\n";
    }
    EXPECT_EQ(exit_code.get(), 0) << "the loader's output is above";
}

} // namespace
