#include "platform/name_lookup_system.h"

#include <boost/asio/error.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>

namespace ostrel::platform {

namespace {

// From Windows 8 on, where GetAddrInfoExW runs asynchronously; MinGW's
// headers do not declare them, and older systems lack them.
using cancel_function = INT(WSAAPI*)(LPHANDLE);
using overlapped_result_function = INT(WSAAPI*)(LPOVERLAPPED);

template <class Function>
Function winsock_function(const char* name) noexcept {
    const HMODULE winsock = GetModuleHandleW(L"ws2_32.dll");
    if (winsock == nullptr)
        return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(winsock, name)));
}

cancel_function cancel_lookup() noexcept {
    static const auto function = winsock_function<cancel_function>("GetAddrInfoExCancel");
    return function;
}

overlapped_result_function lookup_result() noexcept {
    static const auto function =
        winsock_function<overlapped_result_function>("GetAddrInfoExOverlappedResult");
    return function;
}

// A lookup that the library left to the system runs on a thread of the
// system's inside ws2_32, and writes its answer into a record on the C
// runtime's heap. Should the host unload the DLL, it may also unload both,
// the DLL having been their only user, and the lookup's end would return
// into unmapped code. So both stay for the process once a lookup has gone
// to the system; this DLL itself may still go.
void keep_system_code_loaded() noexcept {
    static const bool kept = [] {
        for (const wchar_t* name : {L"ws2_32.dll", L"msvcrt.dll"}) {
            HMODULE module = nullptr;
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
        }
        return true;
    }();
    static_cast<void>(kept);
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// All the system reads and writes while the lookup runs: it writes the
// answer to `result` and `overlapped`, then signals the event. There is no
// completion routine, so nothing of the library runs for the lookup.
struct lookup_request : name_lookup::request {
    lookup_request(const std::string& host_, const std::string& port_)
        : host(widen(host_)), port(widen(port_)) {
        hints.ai_flags = AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
    }
    ~lookup_request() {
        if (result != nullptr)
            FreeAddrInfoExW(result);
        if (overlapped.hEvent != nullptr)
            CloseHandle(overlapped.hEvent);
    }
    lookup_request(const lookup_request&) = delete;
    lookup_request& operator=(const lookup_request&) = delete;

    std::wstring host;
    std::wstring port;
    ADDRINFOEXW hints{};
    OVERLAPPED overlapped{};
    ADDRINFOEXW* result = nullptr;
    HANDLE cancel = nullptr;
    bool answered_at_once = false;
    int code = 0;
};

lookup_request& of(name_lookup::request* request) {
    return *static_cast<lookup_request*>(request);
}

bool signalled(const lookup_request& request) {
    return WaitForSingleObject(request.overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

} // namespace

name_lookup::request* system_lookup::start(const std::string& host, const std::string& port,
                                           boost::system::error_code& error) {
    auto request = std::make_unique<lookup_request>(host, port);
    request->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (request->overlapped.hEvent == nullptr) {
        error = other_error(static_cast<int>(GetLastError()));
        return nullptr;
    }
    // Before the system has the request: a lookup that outlives this DLL
    // ends in Winsock's code and writes into the C runtime's heap.
    keep_system_code_loaded();
    const int answer = GetAddrInfoExW(request->host.empty() ? nullptr : request->host.c_str(),
                                      request->port.empty() ? nullptr : request->port.c_str(), NS_ALL,
                                      nullptr, &request->hints, &request->result, nullptr,
                                      &request->overlapped, nullptr, &request->cancel);
    if (answer != WSA_IO_PENDING) {
        // Answered within the call (or refused: before Windows 8 a lookup
        // cannot run asynchronously); nothing is pending.
        request->answered_at_once = true;
        request->code = answer;
    }
    return request.release();
}

bool system_lookup::ended(name_lookup::request* request, int& code) noexcept {
    lookup_request& record = of(request);
    if (record.answered_at_once) {
        code = record.code;
        return true;
    }
    if (!signalled(record))
        return false;
    const auto result = lookup_result();
    code = result != nullptr ? result(&record.overlapped) : static_cast<int>(record.overlapped.Internal);
    return true;
}

void system_lookup::take_addresses(name_lookup::request* request,
                                   std::vector<boost::asio::ip::tcp::endpoint>& out) {
    // MinGW declares ai_next with a struct tag of its own.
    for (const ADDRINFOEXW* info = of(request).result; info != nullptr;
         info = reinterpret_cast<const ADDRINFOEXW*>(info->ai_next))
        append_endpoint(info->ai_family, info->ai_addr, info->ai_addrlen, out);
}

bool system_lookup::take_back(name_lookup::request* request) noexcept {
    lookup_request& record = of(request);
    if (record.answered_at_once || signalled(record))
        return true;
    // Even a cancelled lookup still signals its event once the system has
    // let go of the request; until then it stays allocated. Wine hands out
    // no cancel handle and lets every lookup run to its end.
    const auto cancel = cancel_lookup();
    if (cancel != nullptr && record.cancel != nullptr)
        cancel(&record.cancel);
    return false;
}

void system_lookup::release(name_lookup::request* request) noexcept {
    delete &of(request);
}

boost::system::error_code system_lookup::other_error(int code) noexcept {
    return boost::system::error_code(code, boost::asio::error::get_system_category());
}

} // namespace ostrel::platform
