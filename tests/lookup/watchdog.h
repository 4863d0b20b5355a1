// Ends the whole program when a test runs past its bound: a teardown that
// waits for a stuck lookup would hold it for minutes, and could not be left
// while a thread is inside the add-in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::test {

class watchdog {
public:
    watchdog(
        std::chrono::seconds bound, std::function<std::string()> report = [] { return std::string(); })
        : thread([this, bound, report = std::move(report)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (signal.wait_for(lock, bound, [this] { return disarmed; }))
                  return;
              const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
              std::cerr << "FAILED: " << test->test_suite_name() << "." << test->name()
                        << " did not end within " << bound.count() << " s\n"
                        << report() << std::flush;
              std::fflush(nullptr);
              std::_Exit(1);
          }) {}

    ~watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            disarmed = true;
        }
        signal.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable signal;
    bool disarmed = false;
    std::thread thread;
};

} // namespace ostrel::test
