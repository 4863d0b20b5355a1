// What each platform gives name_lookup: the system's own asynchronous
// lookup, started, asked, taken back and freed.
#pragma once

#include "platform/name_lookup.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::platform {

// Each platform's record derives from this.
struct name_lookup::request {
    request* parked_next = nullptr; // among the requests left to the system
};

namespace system_lookup {

// The request, or null with the failure when the system did not take it;
// throws std::bad_alloc.
name_lookup::request* start(const std::string& host, const std::string& port,
                            boost::system::error_code& error);
// Whether the lookup has ended; if so, the system's code (0: found).
bool ended(name_lookup::request* request, int& code) noexcept;
// The addresses of a lookup that ended with 0.
void take_addresses(name_lookup::request* request, std::vector<boost::asio::ip::tcp::endpoint>& out);
// Asks the system to drop the lookup. True when it will not touch the
// request again, so that it may be freed now.
bool take_back(name_lookup::request* request) noexcept;
// Only once the system is done with the request.
void release(name_lookup::request* request) noexcept;

// A code of the system's lookup as Asio's resolver reports it.
boost::system::error_code error_of(int code) noexcept;
// One the common table does not know.
boost::system::error_code other_error(int code) noexcept;

// Appends an IPv4 or IPv6 socket address; other families are left out.
void append_endpoint(int family, const void* address, std::size_t length,
                     std::vector<boost::asio::ip::tcp::endpoint>& out);

} // namespace system_lookup
} // namespace ostrel::platform
