// What the test tools need from the operating system, with a Windows
// stand-in for each POSIX call (dlopen, mkdtemp, localtime_r, signals).
#pragma once

#include <ctime>
#include <string>

namespace ostrel::portable {

// A loaded library; null with the system's message in error when it fails.
void* open_library(const std::string& path, std::string& error);
void* find_symbol(void* library, const char* name);
void close_library(void* library);
// Whether the library is mapped in this process (still, or pinned).
bool library_loaded(const std::string& path);

// A fresh directory under parent, named prefix plus a unique suffix; throws
// std::runtime_error when it cannot be made.
std::string make_temp_dir(const std::string& parent, const std::string& prefix);

std::tm local_time(std::time_t when);

// Blocks until the process is asked to stop (SIGINT or SIGTERM; on Windows
// Ctrl+C, Ctrl+Break or closing the console). Call before starting threads.
class stop_signal {
public:
    stop_signal();
    void wait();
};

} // namespace ostrel::portable
