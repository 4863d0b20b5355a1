// A register given by a host name whose lookup never ends (its name server
// receives the queries and answers none): the exchange fails at its
// deadline, and no teardown, no other exchange and no other lookup waits for
// that lookup. Run by silent_nameserver.sh, which points the system's lookup
// at OSTREL_SILENT_NAMESERVER, where test_nameserver takes the queries.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_request.h"
#include "tests/http/support/test_server.h"
#include "tools/emulator/register_emulator.h"
#include "tests/lookup/driving.h"
#include "tests/lookup/test_nameserver.h"
#include "tests/lookup/watchdog.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::emulator::register_emulator;
using ostrel::host::addin_library;
using ostrel::host::component_host;
using ostrel::host::temp_cwd;
using ostrel::host::variant;
using ostrel::test::close_device;
using ostrel::test::open_device;
using ostrel::test::timeout_text;
using ostrel::test::watchdog;
using steady = std::chrono::steady_clock;

// Not in the hosts file: only the silent name server is asked.
const char* const silent_name = "kassa.never-answers.test";

// A stuck lookup takes one of the system's lookup threads for minutes, and
// glibc has 20 of them: the tests here leave five behind.

// Its name server is never told to answer.
class lookup_never_ends : public ostrel::test::nameserver_test {};

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// --- The HTTP client on its own ---------------------------------------------

std::shared_ptr<asio_http::http_request> request_to(const std::string& host, std::uint16_t port,
                                                    int timeout_ms) {
    asio_http::url target{"http", host, "/", "", port};
    return std::make_shared<asio_http::http_request>(
        asio_http::http_method::get, target, "", timeout_ms, asio_http::reserved_text_group{},
        std::vector<std::string>{"Connection: close"}, std::vector<char>{}, 0);
}

TEST_F(lookup_never_ends, the_exchange_fails_at_its_deadline_and_its_context_goes_at_once) {
    watchdog dog(std::chrono::seconds(20), [] { return std::string(); });
    auto io = std::make_unique<boost::asio::io_context>();
    auto client = std::make_unique<asio_http::http_client>(*io);
    std::optional<asio_http::http_request_result> result;
    const auto start = steady::now();
    client->async_execute([&](asio_http::http_request_result r) { result = std::move(r); },
                          request_to(silent_name, 80, 1000), "");
    ASSERT_TRUE(asio_http::testing::run_until(
        *io, [&] { return result.has_value(); }, std::chrono::milliseconds(10000)));
    const double took = seconds_since(start);
    EXPECT_EQ(result->error.value(), boost::asio::error::timed_out) << result->error.message();
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 5.0);

    // The lookup still runs; a context that owned a thread inside it would
    // wait here for its end.
    const auto teardown = steady::now();
    client.reset();
    io.reset();
    EXPECT_LE(seconds_since(teardown), 1.0);
}

TEST_F(lookup_never_ends, another_lookup_does_not_wait_behind_it) {
    watchdog dog(std::chrono::seconds(20), [] { return std::string(); });
    using asio_http::testing::server_action;
    asio_http::testing::test_server peer(
        {{server_action::respond(asio_http::testing::ok_response("ok"), server_action::then::close)}});
    auto io = std::make_unique<boost::asio::io_context>();
    auto client = std::make_unique<asio_http::http_client>(*io);
    std::optional<asio_http::http_request_result> stuck;
    std::optional<asio_http::http_request_result> local;
    client->async_execute([&](asio_http::http_request_result r) { stuck = std::move(r); },
                          request_to(silent_name, 80, 30000), "");
    // The stuck lookup is under way (its first polls have run) before the
    // second one starts.
    io->run_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(stuck.has_value());
    const auto start = steady::now();
    client->async_execute([&](asio_http::http_request_result r) { local = std::move(r); },
                          request_to("localhost", peer.port(), 30000), "");
    ASSERT_TRUE(asio_http::testing::run_until(
        *io, [&] { return local.has_value(); }, std::chrono::milliseconds(5000)));
    EXPECT_LE(seconds_since(start), 3.0);
    EXPECT_FALSE(local->error) << local->error.message();
    EXPECT_EQ(local->status, 200);
    EXPECT_FALSE(stuck.has_value());
    client.reset();
    io.reset();
}

// --- The add-in, as 1C drives it ----------------------------------------------

// What the scenarios did, step by step, with how long each took.
class timeline {
public:
    struct step {
        std::string scenario;
        std::string what;
        steady::time_point start;
        std::optional<double> seconds; // empty while it runs
        bool ok = false;
        std::string detail;
    };

    // Runs the step on the calling thread; the body says whether it went
    // as expected and may add a detail.
    bool run(const std::string& scenario, const std::string& what,
             const std::function<bool(std::string& detail)>& body) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            index = steps_.size();
            steps_.push_back({scenario, what, steady::now(), std::nullopt, false, ""});
        }
        std::string detail;
        bool ok = false;
        try {
            ok = body(detail);
        } catch (const std::exception& e) {
            detail = std::string("exception: ") + e.what();
        }
        std::lock_guard<std::mutex> lock(mutex);
        step& s = steps_[index];
        s.seconds = seconds_since(s.start);
        s.ok = ok;
        s.detail = detail;
        return ok;
    }

    std::vector<step> steps() const {
        std::lock_guard<std::mutex> lock(mutex);
        return steps_;
    }

    std::string describe() const {
        std::ostringstream out;
        for (const step& s : steps()) {
            out << "  " << s.scenario << ": " << s.what << ": ";
            if (s.seconds)
                out << (s.ok ? "ok" : "FAILED") << " in " << *s.seconds << " s";
            else
                out << "still running after " << seconds_since(s.start) << " s";
            if (!s.detail.empty())
                out << " (" << s.detail << ")";
            out << "\n";
        }
        return out.str();
    }

private:
    mutable std::mutex mutex;
    std::vector<step> steps_;
};

// A copy of the add-in under a name of its own: each scenario has its own
// registry, so the three wait for their deadlines side by side.
std::string copy_of_addin(const std::string& dir, const std::string& name) {
    const std::filesystem::path source = addin_library::default_path();
    const std::filesystem::path target = std::filesystem::path(dir) / (name + source.extension().string());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
}

// One device by address, then an Open by the silent name, which fails at
// its deadline: its lookup still runs while the scenario goes on.
void open_then_fail_by_name(timeline& line, const std::string& scenario, component_host& object,
                            std::uint16_t port) {
    line.run(scenario, "Open by address", [&](std::string& detail) {
        const auto r = open_device(object, "127.0.0.1", port);
        detail = r.opened ? "DeviceID " + r.id : r.error;
        return r.opened && r.id == "1";
    });
    line.run(scenario, "Open by the silent name", [&](std::string& detail) {
        const auto r = open_device(object, silent_name, port);
        detail = r.opened ? "opened" : r.error;
        return !r.opened && r.error == timeout_text;
    });
}

TEST_F(lookup_never_ends, open_fails_at_its_deadline_and_no_teardown_or_other_open_waits_for_it) {
    temp_cwd dir;
    register_emulator reg("kassir", "pw");
    timeline line;
    // Past every bound below with room to spare, and short of the lookup's
    // own end (three attempts of 30 s).
    watchdog dog(std::chrono::seconds(85), [&] { return line.describe(); });

    const char* const unload = "unload without Done";
    const char* const last_close = "last Close";
    const char* const done = "Done";
    struct scenario {
        const char* name;
        std::unique_ptr<addin_library> library;
        std::unique_ptr<component_host> object;
    };
    std::vector<scenario> scenarios;
    for (const char* name : {unload, last_close, done}) {
        scenario s{name, nullptr, nullptr};
        const std::string path = copy_of_addin(dir.path(), "ostrel_" + std::to_string(scenarios.size()));
        s.library = std::make_unique<addin_library>(path);
        s.object = s.library->create();
        scenarios.push_back(std::move(s));
    }

    // Each scenario's own "1C thread" drives its copy; the copies are
    // unloaded once those threads have ended.
    std::vector<std::thread> threads;
    threads.emplace_back([&, &object = *scenarios[1].object] {
        open_then_fail_by_name(line, last_close, object, reg.port());
        line.run(last_close, "Open by \"localhost\"", [&](std::string& detail) {
            const auto r = open_device(object, "localhost", reg.port());
            detail = r.opened ? "DeviceID " + r.id : r.error;
            return r.opened && r.id == "2";
        });
        line.run(last_close, "Open by address", [&](std::string& detail) {
            const auto r = open_device(object, "127.0.0.1", reg.port());
            detail = r.opened ? "DeviceID " + r.id : r.error;
            return r.opened && r.id == "3";
        });
        line.run(last_close, "Close 2 and 3",
                 [&](std::string&) { return close_device(object, "2") && close_device(object, "3"); });
        line.run(last_close, "Close 1, the last", [&](std::string&) { return close_device(object, "1"); });
        line.run(last_close, "Done", [&](std::string&) {
            object.done();
            return true;
        });
    });
    threads.emplace_back([&, &object = *scenarios[2].object] {
        open_then_fail_by_name(line, done, object, reg.port());
        line.run(done, "Done with device 1 open", [&](std::string&) {
            object.done();
            return true;
        });
    });
    threads.emplace_back([&, &object = *scenarios[0].object] {
        open_then_fail_by_name(line, unload, object, reg.port());
        object.skip_done();
    });
    for (auto& thread : threads)
        thread.join();

    for (auto& s : scenarios) {
        line.run(s.name, std::string(s.name) == unload ? "DestroyObject and unload" : "unload",
                 [&](std::string&) {
                     s.object.reset();
                     s.library.reset();
                     return true;
                 });
    }

    for (const auto& step : line.steps()) {
        SCOPED_TRACE(step.scenario + ": " + step.what);
        EXPECT_TRUE(step.ok) << step.detail;
        ASSERT_TRUE(step.seconds);
        if (step.what == "Open by the silent name") {
            EXPECT_GE(*step.seconds, 25.0);
            EXPECT_LE(*step.seconds, 45.0);
        } else {
            EXPECT_LE(*step.seconds, 3.0);
        }
    }
    std::cout << line.describe();
}

} // namespace
