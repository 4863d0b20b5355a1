// What the test tools need from the operating system, with a Windows
// stand-in for each POSIX call (dlopen, mkdtemp, localtime_r, signals).
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace ostrel::portable {

// A loaded library; null with the system's message in error when it fails.
void* open_library(const std::string& path, std::string& error);
void* find_symbol(void* library, const char* name);
void close_library(void* library);
// Whether the library is mapped in this process (still, or pinned).
bool library_loaded(const std::string& path);

// What the process holds, for tests that count what loading and unloading a
// library leaves behind: its open handles by kind ("Event", "Thread"...; off
// Windows its file descriptors: "socket", "pipe", "file"...), and how many
// thread-local slots (POSIX keys off Windows) it can still allocate.
std::map<std::string, int> open_handles();
std::size_t free_thread_slots();

// What a library linked with the statically linked C++ runtime of this
// platform's build leaves in the process with each load and unload, by kind
// of handle as open_handles() names them. Nothing off Windows.
struct load_remains {
    std::map<std::string, int> handles;
    // More when the library started and joined a thread of its own.
    std::map<std::string, int> after_a_thread;
    std::size_t thread_slots = 0;
};
load_remains static_runtime_remains();

// A fresh directory under parent, named prefix plus a unique suffix; throws
// std::runtime_error when it cannot be made.
std::string make_temp_dir(const std::string& parent, const std::string& prefix);

std::tm local_time(std::time_t when);

// Runs the program with the arguments, each passed as it stands, and waits
// for its end: its exit code, or -1 when it could not be started.
int run_program(const std::string& path, const std::vector<std::string>& arguments);

// Blocks until the process is asked to stop (SIGINT or SIGTERM; on Windows
// Ctrl+C, Ctrl+Break or closing the console). Call before starting threads.
class stop_signal {
public:
    stop_signal();
    void wait();
};

} // namespace ostrel::portable
