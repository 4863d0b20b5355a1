#include "tools/portable/portable.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#endif

namespace ostrel::portable {

#if defined(_WIN32)

namespace {

std::wstring wide_path(const std::string& path) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
    return out;
}

std::string system_message(DWORD code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? text : "error " + std::to_string(code);
    LocalFree(text);
    return out;
}

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

} // namespace

void* open_library(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(wide_path(path).c_str());
    if (module == nullptr)
        error = system_message(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

bool library_loaded(const std::string& path) {
    return GetModuleHandleW(wide_path(path).c_str()) != nullptr;
}

std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = parent + "/" + prefix + std::to_string(random() % 1000000000u);
        std::error_code failed;
        if (std::filesystem::create_directory(path, failed))
            return path;
    }
    throw std::runtime_error("no temporary directory under " + parent);
}

std::tm local_time(std::time_t when) {
    std::tm out{};
    localtime_s(&out, &when);
    return out;
}

stop_signal::stop_signal() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stop_signal::wait() {
    WaitForSingleObject(stop_event, INFINITE);
}

#else

void* open_library(const std::string& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        error = dlerror();
    return handle;
}

void* find_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void close_library(void* library) {
    dlclose(library);
}

bool library_loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed under " + parent);
    return pattern;
}

std::tm local_time(std::time_t when) {
    std::tm out{};
    localtime_r(&when, &out);
    return out;
}

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

// Blocked before any other thread starts, so only sigwait sees them.
stop_signal::stop_signal() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stop_signal::wait() {
    const sigset_t set = stop_signals();
    int received = 0;
    sigwait(&set, &received);
}

#endif

} // namespace ostrel::portable
