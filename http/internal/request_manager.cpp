#include "http/internal/request_manager.h"

#include "http/internal/error_category.h"
#include "http/internal/http_client_connection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <http_parser.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <vector>
#include <tuple>
#include <utility>

namespace asio_http::internal {

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A line end or NUL in the host, path or a header line would let the text
// end a line of the request head early and start one of its own.
bool clean_line(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool acceptable(const http_request_interface& request) {
    if (method_name(request.method()) == nullptr)
        return false;
    const auto target = request.url();
    if (!clean_line(target.host) || !clean_line(target.path))
        return false;
    for (const auto& line : request.headers())
        if (!clean_line(line))
            return false;
    return true;
}

// The peer dropped a connection that had been left open.
bool retryable(const boost::system::error_code& error) {
    if (error == boost::asio::error::broken_pipe || error == boost::asio::error::connection_reset)
        return true;
    return error.category() == get_http_parser_category() && error.value() == HPE_INVALID_EOF_STATE;
}

// Lives in the I/O context: its shutdown runs when the context is destroyed.
class manager_registry : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit manager_registry(boost::asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<request_manager>& manager) {
        std::lock_guard<std::mutex> lock(mutex);
        managers.erase(std::remove_if(managers.begin(), managers.end(),
                                      [](const std::weak_ptr<request_manager>& m) { return m.expired(); }),
                       managers.end());
        managers.push_back(manager);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<request_manager>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.swap(managers);
        }
        for (const auto& weak : taken)
            if (auto manager = weak.lock())
                manager->abort();
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<request_manager>> managers;
};

boost::asio::execution_context::id manager_registry::id;

} // namespace

void request_manager::register_with(boost::asio::io_context& io,
                                    const std::shared_ptr<request_manager>& manager) {
    boost::asio::use_service<manager_registry>(io).add(manager);
}

void request_manager::abort() {
    for (const auto& entry : entries)
        if (entry.connection)
            entry.connection->finish(boost::asio::error::operation_aborted, true, true);
    // Handlers may own what owns this manager: they go after the queue is empty.
    container dropped;
    dropped.swap(entries);
    cache.clear();
}

request_manager::request_manager(int limit, boost::asio::io_context& io)
    : max_active(limit), strand(io), cache(strand) {}

request_manager::~request_manager() {
    // Quiet: the callbacks would reach a manager that is going away.
    for (const auto& entry : entries)
        if (entry.connection)
            entry.connection->finish(boost::asio::error::operation_aborted, true, true);
}

void request_manager::execute(completion_handler handler, std::shared_ptr<http_request_interface> request,
                              std::string tag) {
    request_entry entry;
    entry.request = std::move(request);
    entry.handler = std::move(handler);
    entry.executor = boost::asio::executor(strand);
    entry.tag = std::move(tag);
    entry.enqueue_time = steady_now_ns();
    boost::asio::post(strand, [self = shared_from_this(), entry = std::move(entry)]() mutable {
        self->add(std::move(entry));
    });
}

void request_manager::add(request_entry entry) {
    if (!entry.request || !acceptable(*entry.request)) {
        // Refused before it is queued; the caller still gets its one result.
        complete_entry(
            entry, to_std_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument)));
        return;
    }
    entries.insert(std::move(entry));
    process_next();
}

std::size_t request_manager::active_count() const {
    const auto& view = entries.get<by_state>();
    return static_cast<std::size_t>(std::distance(
        view.lower_bound(std::make_tuple(static_cast<int>(request_entry::active))), view.end()));
}

void request_manager::process_next() {
    if (active_count() >= static_cast<std::size_t>(max_active))
        return;
    auto& view = entries.get<by_state>();
    auto next = view.begin();
    if (next == view.end() || next->state == request_entry::active)
        return;

    auto request = next->request;
    const auto target = request->url();
    auto connection = cache.acquire(target.host, target.port);
    view.modify(next, [&](request_entry& entry) {
        entry.connection = connection;
        entry.state = request_entry::active;
    });

    std::weak_ptr<request_manager> weak = weak_from_this();
    connection->start(
        std::move(request),
        [weak](std::shared_ptr<http_client_connection> done, boost::system::error_code error) {
            if (auto self = weak.lock())
                self->on_connection_done(done, error);
        },
        shared_from_this());
}

void request_manager::on_connection_done(const std::shared_ptr<http_client_connection>& connection,
                                         const boost::system::error_code& error) {
    auto& view = entries.get<by_connection>();
    auto found = view.find(connection.get());
    if (found == view.end())
        return;

    // Only a stale kept-open connection is worth a second attempt, and only
    // while nothing of the response has arrived. A connection this request
    // opened itself may have carried the request to a register that acted
    // on it: a second copy would be a second fiscal document.
    if (retryable(error) && found->retry_count == 0 && connection->may_resend()) {
        cache.release(connection, true);
        auto fresh = cache.acquire(connection->host, connection->port);
        view.modify(found, [&](request_entry& entry) {
            entry.connection = fresh;
            entry.retry_count += 1;
        });
        // The retry does not own the manager.
        std::weak_ptr<request_manager> weak = weak_from_this();
        fresh->start(found->request, [weak](std::shared_ptr<http_client_connection> done,
                                            boost::system::error_code retry_error) {
            if (auto self = weak.lock())
                self->on_connection_done(done, retry_error);
        });
        return;
    }
    finish(entries.project<0>(found), to_std_error(error));
}

void request_manager::finish(container::iterator entry, const std::error_code& error) {
    complete_entry(*entry, error);
    entries.erase(entry);
    boost::asio::post(strand, [self = shared_from_this()] { self->process_next(); });
}

void request_manager::complete_entry(const request_entry& entry, const std::error_code& error) {
    http_request_result result;
    result.request = entry.request;
    if (entry.connection) {
        result.body = entry.connection->take_response_body();
        result.headers = entry.connection->response_headers();
        result.status = entry.connection->status_code();
    }
    result.error = error;
    result.elapsed = static_cast<double>(steady_now_ns() - entry.enqueue_time) / 1e9;

    boost::asio::post(entry.executor, [handler = std::move(entry.handler),
                                       result = std::move(result)]() mutable { handler(std::move(result)); });

    if (entry.state == request_entry::active && entry.connection)
        cache.release(entry.connection, static_cast<bool>(error));
}

} // namespace asio_http::internal
