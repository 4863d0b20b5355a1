/*
 * Polls one system lookup per object and turns its answer into endpoints and an error with Asio's
 * values. The constructor starts the request, done copies the result and frees the request once it
 * has ended, and abandon either frees it or parks it in a list shared by all lookups. That list is
 * swept, under its mutex, whenever a lookup starts or a pending one is abandoned, on free_ended
 * and at unload.
 */
#include "platform/name_lookup.h"

#include "platform/name_lookup_system.h"

#include <boost/asio/error.hpp>

#include <cstring>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace ostrel::platform {

namespace {

// Requests that the system could not take back when they were abandoned.
// Each is freed once it has ended; the list is only ever read under the lock
// and is never destroyed, so what is left at unload stays with the system.
std::mutex parked_mutex;
name_lookup::request* parked = nullptr;

// link points at whichever pointer leads to the current request, so the head and a middle one are
// unlinked by the same write. With A, B and C parked and only B ended, A's parked_next becomes C
// and the answer is 2.
std::size_t free_ended_parked() noexcept {
    std::lock_guard<std::mutex> lock(parked_mutex);
    std::size_t running = 0;
    for (name_lookup::request** link = &parked; *link != nullptr;) {
        name_lookup::request* request = *link;
        int code = 0;
        if (!system_lookup::ended(request, code)) {
            link = &request->parked_next;
            ++running;
            continue;
        }
        *link = request->parked_next;
        // Only after the list has moved past it: parked_next lies inside the request.
        system_lookup::release(request);
    }
    return running;
}

// At unload, what has ended since it was left goes too.
struct free_at_unload {
    ~free_at_unload() { free_ended_parked(); }
} const at_unload;

void park(name_lookup::request* request) noexcept {
    std::lock_guard<std::mutex> lock(parked_mutex);
    request->parked_next = parked;
    parked = request;
}

} // namespace

// The values of Asio's resolver for the same codes.
boost::system::error_code system_lookup::error_of(int code) noexcept {
    switch (code) {
    case 0:
        return {};
    case EAI_AGAIN:
        return boost::asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
        return boost::asio::error::invalid_argument;
    case EAI_FAIL:
        return boost::asio::error::no_recovery;
    case EAI_FAMILY:
        return boost::asio::error::address_family_not_supported;
    case EAI_MEMORY:
        return boost::asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    // Where both names have one value, a second case label would not compile.
    case EAI_NODATA:
#endif
        return boost::asio::error::host_not_found;
    case EAI_SERVICE:
        return boost::asio::error::service_not_found;
    case EAI_SOCKTYPE:
        return boost::asio::error::socket_type_not_supported;
    default:
        return system_lookup::other_error(code);
    }
}

void system_lookup::append_endpoint(int family, const void* address, std::size_t length,
                                    std::vector<boost::asio::ip::tcp::endpoint>& out) {
    boost::asio::ip::tcp::endpoint endpoint;
    // The capacity check keeps the copy below inside the endpoint's own storage.
    if ((family != AF_INET && family != AF_INET6) || address == nullptr || length > endpoint.capacity())
        return;
    std::memcpy(endpoint.data(), address, length);
    endpoint.resize(length);
    out.push_back(endpoint);
}

name_lookup::name_lookup(const std::string& host, const std::string& port) {
    free_ended_parked();
    try {
        pending_ = system_lookup::start(host, port, error_);
    } catch (const std::exception&) {
        error_ = boost::asio::error::no_memory;
    }
    // Without an error, a null request would look to done like a lookup that succeeded.
    if (pending_ == nullptr && !error_)
        error_ = boost::asio::error::no_memory;
}

name_lookup::~name_lookup() {
    abandon();
}

bool name_lookup::done() {
    if (pending_ == nullptr)
        return true;
    int code = 0;
    if (!system_lookup::ended(pending_, code))
        return false;
    error_ = system_lookup::error_of(code);
    if (!error_) {
        try {
            system_lookup::take_addresses(pending_, endpoints_);
        } catch (const std::exception&) {
            // A copy that ran out of memory halfway leaves no partial list beside the error.
            endpoints_.clear();
            error_ = boost::asio::error::no_memory;
        }
    }
    // pending_ becomes null here, so later calls return true at once and the destructor frees
    // nothing twice.
    system_lookup::release(std::exchange(pending_, nullptr));
    return true;
}

void name_lookup::abandon() noexcept {
    name_lookup::request* request = std::exchange(pending_, nullptr);
    if (request == nullptr)
        return;
    if (system_lookup::take_back(request))
        system_lookup::release(request);
    else
        park(request);
    // Also catches the request just parked, if it has ended in the meantime.
    free_ended_parked();
}

std::size_t name_lookup::free_ended() noexcept {
    return free_ended_parked();
}

} // namespace ostrel::platform
