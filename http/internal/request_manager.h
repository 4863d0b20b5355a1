// The client's queue and dispatcher: keeps every request until its result is
// handed over, runs at most max_active exchanges in arrival order and retries
// once a request that met a stale kept-open connection.
#pragma once

#include "http/http_request.h"
#include "http/internal/connection_cache.h"

#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace asio_http::internal {

class http_client_connection;

struct request_entry {
    enum : int { waiting = 0, active = 1 };

    int state = waiting;
    std::shared_ptr<http_client_connection> connection; // of the current attempt
    std::shared_ptr<http_request_interface> request;
    mutable completion_handler handler; // moved out once, when the result is posted
    boost::asio::executor executor;     // where the handler runs
    std::string tag;
    std::int64_t enqueue_time = 0; // steady clock, nanoseconds
    int retry_count = 0;

    http_client_connection* connection_address() const { return connection.get(); }
};

class request_manager : public std::enable_shared_from_this<request_manager> {
public:
    request_manager(int limit, boost::asio::io_context& io);
    ~request_manager();

    request_manager(const request_manager&) = delete;
    request_manager& operator=(const request_manager&) = delete;

    // The work of async_execute: builds the entry and posts add.
    void execute(completion_handler handler, std::shared_ptr<http_request_interface> request,
                 std::string tag);

    void add(request_entry entry);
    void process_next();
    void on_connection_done(const std::shared_ptr<http_client_connection>& connection,
                            const boost::system::error_code& error);

    std::size_t active_count() const;

    // The I/O context is going: its handlers are destroyed without running,
    // and an exchange whose completion owned its caller's objects would keep
    // them, this manager and its socket for ever. Ends every request quietly
    // and drops the queue and the cache.
    void abort();

    // Makes abort run for a manager when its I/O context is destroyed.
    static void register_with(boost::asio::io_context& io, const std::shared_ptr<request_manager>& manager);

private:
    struct by_state {};
    struct by_connection {};

    using container = boost::multi_index_container<
        request_entry,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<by_state>,
                boost::multi_index::composite_key<
                    request_entry, boost::multi_index::member<request_entry, int, &request_entry::state>,
                    boost::multi_index::member<request_entry, std::int64_t, &request_entry::enqueue_time>>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<by_connection>,
                boost::multi_index::const_mem_fun<request_entry, http_client_connection*,
                                                  &request_entry::connection_address>>>>;

    void finish(container::iterator entry, const std::error_code& error);
    void complete_entry(const request_entry& entry, const std::error_code& error);

    int max_active;
    boost::asio::io_context::strand strand;
    connection_cache cache;
    container entries;
};

} // namespace asio_http::internal
