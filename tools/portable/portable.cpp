/*
 * Gives the harness tools one set of operating-system services, written twice: the preprocessor
 * picks the Win32 half or the POSIX half, and both keep the same signatures. A handle from
 * open_library is what find_symbol and close_library expect. open_handles and free_thread_slots
 * take counts of the current process at one moment, and static_runtime_remains tells how much of
 * such counts a loaded library's runtime leaves behind after unloading. A stop_signal has to be
 * constructed before anything relies on its wait, because the constructor is what diverts the stop
 * request from ending the process.
 */
#include "tools/portable/portable.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <filesystem>
#include <random>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ostrel::portable {

#if defined(_WIN32)

namespace {

// The first conversion only measures. The length is passed explicitly, so no terminator is
// counted, and an empty path gives an empty result.
std::wstring wide_path(const std::string& path) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
    return out;
}

// The system allocates the text, so it is released with LocalFree; when no message exists, text
// stays null and the number is reported instead.
std::string system_message(DWORD code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? text : "error " + std::to_string(code);
    LocalFree(text);
    return out;
}

// Shared by the console handler and stop_signal, since a console handler receives no context
// pointer.
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    // TRUE ends the handler chain, so on Ctrl+C the default handler, which would end the process,
    // is not reached.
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
    // GetModuleHandleW adds no reference, so there is nothing to release here, unlike in the
    // dlopen variant.
    return GetModuleHandleW(wide_path(path).c_str()) != nullptr;
}

std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = parent + "/" + prefix + std::to_string(random() % 1000000000u);
        std::error_code failed;
        // An existing directory gives false without an error, so a name collision just moves on to
        // the next random number. A missing parent fails on all 100 attempts and ends in the
        // exception.
        if (std::filesystem::create_directory(path, failed))
            return path;
    }
    throw std::runtime_error("no temporary directory under " + parent);
}

namespace {

// The system's table of every process's handles (SystemExtendedHandleInformation).
struct system_handle {
    // Field order and widths must match what the system writes, because the query's raw bytes are
    // read through this struct.
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR value;
    ULONG access;
    USHORT creator_back_trace;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
};
struct system_handles {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Only the first of count entries; the others follow it in the same buffer.
    system_handle handles[1];
};
constexpr ULONG extended_handle_information = 64;
constexpr ULONG object_type_information = 2;
constexpr LONG info_length_mismatch = static_cast<LONG>(0xC0000004);

using query_system_fn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using query_object_fn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// Looked up at run time; the result is null when the export is absent, which callers check before
// use.
template <typename F>
F ntdll(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

std::string type_of(HANDLE handle) {
    static const auto query = ntdll<query_object_fn>("NtQueryObject");
    // UNICODE_STRING first, then the rest of the type's record.
    alignas(8) unsigned char buffer[1024];
    ULONG length = 0;
    if (query == nullptr || query(handle, object_type_information, buffer, sizeof buffer, &length) < 0)
        return "unknown";
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string out;
    // Length is in bytes: "Event" has Length 10 and gives 5 characters. The narrowing cast relies
    // on type names being ASCII.
    for (USHORT i = 0; i < name->Length / 2; ++i)
        out += static_cast<char>(name->Buffer[i]);
    return out;
}

} // namespace

std::map<std::string, int> open_handles() {
    static const auto query = ntdll<query_system_fn>("NtQuerySystemInformation");
    if (query == nullptr)
        throw std::runtime_error("NtQuerySystemInformation is missing");
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG length = 0;
        const LONG status =
            query(extended_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
        if (status == info_length_mismatch) {
            // The table can grow between two calls, so the reported length alone might be too
            // small again. From 65536 bytes the next try uses 131072, or the reported length if
            // that is larger.
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, length));
            continue;
        }
        if (status < 0)
            throw std::runtime_error("the system's handle table cannot be read");
        break;
    }
    std::map<std::string, int> out;
    const auto* table = reinterpret_cast<const system_handles*>(buffer.data());
    // The table covers every process, and a handle value has meaning only inside its own, so
    // foreign entries are skipped before type_of is asked.
    for (ULONG_PTR i = 0; i < table->count; ++i)
        if (table->handles[i].process_id == GetCurrentProcessId())
            ++out[type_of(reinterpret_cast<HANDLE>(table->handles[i].value))];
    return out;
}

// Counts free slots by taking them until the system refuses, then giving them all back. Meanwhile
// a TlsAlloc on another thread would fail, so call this while no other thread needs a slot.
std::size_t free_thread_slots() {
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        taken.push_back(slot);
    for (DWORD slot : taken)
        TlsFree(slot);
    return taken.size();
}

// As measured under Wine. winpthreads, linked into the library, gives the
// first thread that meets it a record (a duplicate of the thread's handle
// and an event) and itself a thread-local slot; it makes the lock of its
// thread-local keys (two semaphores) on their first use, and an event for
// the lock of its threads when a thread's end and its join meet. None of
// them is released when the library is unloaded.
load_remains static_runtime_remains() {
    return {{{"Event", 1}, {"Semaphore", 2}, {"Thread", 1}}, {{"Event", 1}}, 1};
}

std::tm local_time(std::time_t when) {
    std::tm out{};
    localtime_s(&out, &when);
    return out;
}

stop_signal::stop_signal() {
    // Created before the handler is registered, because the handler sets it. Manual reset keeps it
    // signalled, so a stop that comes before wait is not lost.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stop_signal::wait() {
    WaitForSingleObject(stop_event, INFINITE);
}

int run_program(const std::string& path, const std::vector<std::string>& arguments) {
    // Quoted as the C runtime splits a command line: backslashes double
    // only before a quote.
    auto quote = [](const std::string& argument) {
        std::wstring out = L"\"";
        std::size_t backslashes = 0;
        for (const wchar_t c : wide_path(argument)) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Before a quote, the pending backslashes are doubled and one more escapes the quote:
            // one backslash and a quote become three backslashes and a quote. Before any other
            // character they are written unchanged.
            out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            out += c;
        }
        // The closing quote follows, so trailing backslashes are doubled; otherwise the last one
        // would escape it.
        out.append(backslashes * 2, L'\\');
        return out + L"\"";
    };
    std::wstring command = quote(path);
    for (const std::string& argument : arguments)
        command += L" " + quote(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the mutable buffer. With no
    // application name given, the program is taken from the first quoted word.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
    CloseHandle(process.hProcess);
    return known ? static_cast<int>(code) : -1;
}

#else

void* open_library(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving references in libraries loaded afterwards.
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
    // RTLD_NOLOAD loads nothing but does add a reference when the library is present; without this
    // dlclose the check itself would keep it loaded.
    dlclose(handle);
    return true;
}

std::string make_temp_dir(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed under " + parent);
    return pattern;
}

std::map<std::string, int> open_handles() {
    std::vector<std::string> targets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        throw std::runtime_error("/proc/self/fd cannot be read");
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        // The dot entries go first because std::stoi would throw on them. The descriptor that
        // reads this listing is left out of the count.
        if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == own)
            continue;
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminator, so the length comes from n. A link that cannot be read
        // becomes an empty string, counted below as "file".
        targets.push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string());
    }
    closedir(dir);
    std::map<std::string, int> out;
    for (const std::string& target : targets) {
        // "socket:[123]", "pipe:[456]", "anon_inode:[eventfd]", or a path.
        const auto colon = target.find(':');
        // "socket:[123]" counts as "socket", while "anon_inode:[eventfd]" is kept whole so that
        // different kinds stay apart. The leading slash test keeps a path such as "/tmp/a:b" under
        // "file".
        if (target.empty() || target[0] == '/' || colon == std::string::npos)
            ++out["file"];
        else
            ++out[target.compare(0, 11, "anon_inode:") == 0 ? target : target.substr(0, colon)];
    }
    return out;
}

std::size_t free_thread_slots() {
    std::vector<pthread_key_t> taken;
    // Same method as with TlsAlloc: keys are created until refused, then all deleted.
    for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;)
        taken.push_back(key);
    for (pthread_key_t key : taken)
        pthread_key_delete(key);
    return taken.size();
}

load_remains static_runtime_remains() {
    return {};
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
    // A signal that arrived after the constructor blocked it stays pending, so sigwait returns at
    // once.
    sigwait(&set, &received);
}

int run_program(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until the spawn.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal handler can interrupt the wait; only EINTR is retried.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by a signal gives 128 plus its number, as shells report it: signal 9 gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

} // namespace ostrel::portable
