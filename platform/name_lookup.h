// A host name looked up without a thread of the library's own. The system
// resolves in the background, the caller asks now and then whether it is
// done, and may walk away from it at any time: nothing of the library runs
// for the lookup, and nothing waits for it, so a name server that never
// answers holds up no teardown and no other lookup.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::platform {

class name_lookup {
public:
    // Starts looking host up for TCP on port (a service text), as Asio's
    // resolver does with address_configured: any family configured on this
    // machine, stream sockets. An empty host or port is left out.
    name_lookup(const std::string& host, const std::string& port);
    // Abandons the lookup when it still runs.
    ~name_lookup();

    name_lookup(const name_lookup&) = delete;
    name_lookup& operator=(const name_lookup&) = delete;

    // Never blocks. True once the lookup has ended, or could not start.
    bool done();
    // Once done: the failure, with the values Asio's resolver gives
    // (host_not_found...), and the addresses in the order the system gave.
    const boost::system::error_code& error() const { return error_; }
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const { return endpoints_; }

    // What the lookup would still bring is dropped. A request the system
    // cannot take back stays allocated until it has ended (it writes its
    // answer there), and is freed by a later lookup, by free_ended() or at
    // unload; one still running when the library is unloaded is never freed.
    void abandon() noexcept;

    // Frees the abandoned requests that have ended since; answers how many
    // still run. Never blocks.
    static std::size_t free_ended() noexcept;

    struct request; // the system's own record of one lookup

private:
    request* pending_ = nullptr;
    boost::system::error_code error_;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
};

} // namespace ostrel::platform
