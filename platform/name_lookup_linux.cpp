#include "platform/name_lookup_system.h"

#include <boost/asio/error.hpp>

#include <netdb.h>

#include <cerrno>

#include <memory>

namespace ostrel::platform {

namespace {

// glibc's request and all it reads while the lookup runs on its own thread;
// the answer is written into `control`.
struct lookup_request : name_lookup::request {
    lookup_request(const std::string& host_, const std::string& port_) : host(host_), port(port_) {
        hints.ai_flags = AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        control.ar_name = host.empty() ? nullptr : host.c_str();
        control.ar_service = port.empty() ? nullptr : port.c_str();
        control.ar_request = &hints;
    }
    ~lookup_request() {
        if (control.ar_result != nullptr)
            freeaddrinfo(control.ar_result);
    }
    lookup_request(const lookup_request&) = delete;
    lookup_request& operator=(const lookup_request&) = delete;

    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb control{};
};

lookup_request& of(name_lookup::request* request) {
    return *static_cast<lookup_request*>(request);
}

} // namespace

name_lookup::request* system_lookup::start(const std::string& host, const std::string& port,
                                           boost::system::error_code& error) {
    auto request = std::make_unique<lookup_request>(host, port);
    gaicb* list[] = {&request->control};
    // No notification: glibc's thread would call it when the lookup ends,
    // and by then the library may be gone.
    const int code = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (code == 0)
        return request.release();
    // Not queued (no thread could be made for it, or no memory), although
    // gai_error goes on saying that it runs: glibc holds nothing of it.
    error = code == EAI_SYSTEM ? boost::system::error_code(errno, boost::system::system_category())
                               : error_of(code);
    return nullptr;
}

bool system_lookup::ended(name_lookup::request* request, int& code) noexcept {
    code = gai_error(&of(request).control);
    return code != EAI_INPROGRESS;
}

void system_lookup::take_addresses(name_lookup::request* request,
                                   std::vector<boost::asio::ip::tcp::endpoint>& out) {
    for (const addrinfo* info = of(request).control.ar_result; info != nullptr; info = info->ai_next)
        append_endpoint(info->ai_family, info->ai_addr, info->ai_addrlen, out);
}

bool system_lookup::take_back(name_lookup::request* request) noexcept {
    // Cancelled while queued, or already ended; running, it is glibc's until it ends.
    return gai_cancel(&of(request).control) != EAI_NOTCANCELED;
}

void system_lookup::release(name_lookup::request* request) noexcept {
    delete &of(request);
}

boost::system::error_code system_lookup::other_error(int) noexcept {
    // EAI_SYSTEM's errno stays on glibc's thread; the lookup failed for good.
    return boost::asio::error::no_recovery;
}

} // namespace ostrel::platform
