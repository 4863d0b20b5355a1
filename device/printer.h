// One cash register as the device protocol talks to it: every operation is
// one XML request, POSTed through the printer's own HTTP client, and its
// answer read into the printer's cache of result records.
//
//   1C thread                  I/O thread
//   post::<operation> --post--> async_<operation> -> make_request -> send
//        |                                  ... http_client ...
//        |                      http_response::handle_result -> parse step
//   wait (bounded) <--promise-- completion(0 | -1)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "addin/errors.h"
#include "device/results.h"
#include "driver/documents/check.h"
#include "http/http_client.h"
#include "http/http_request.h"

namespace ostrel::process {

class printer : public std::enable_shared_from_this<printer> {
public:
    struct settings {
        std::string host; // UTF-8
        std::uint16_t port = 0;
        std::string user;     // UTF-8, sent as "User"
        std::string password; // UTF-8, sent as "Password"; never logged
    };

    // The last answer of each kind; a record is replaced only by an answer
    // of its kind that was read completely.
    struct results {
        open_shift_result open_shift;
        close_shift_result close_shift;
        process_check_result process_check;
        information_result information;
        status_result status;
    };

    using completion = std::function<void(int)>;
    using parse_step = std::function<void(const boost::property_tree::wptree&)>;

    struct request_context {
        std::shared_ptr<printer> self;
        std::shared_ptr<asio_http::http_request> request;
        completion done;
    };

    // The answer handler's state; holding the printer keeps it alive until
    // each of its answers has been handled.
    class http_response {
    public:
        http_response(std::shared_ptr<printer> self, parse_step parse, completion done);

        operator asio_http::completion_handler() const;

        // Classifies the result (transport, status, XML, parse step, in this
        // order), then calls the completion exactly once.
        void handle_result(asio_http::http_request_result result) const;

    private:
        std::shared_ptr<printer> self;
        parse_step parse;
        completion done;
    };

    class post;

    // Milliseconds the register has for one exchange.
    static constexpr int request_timeout_ms = 30000;

    printer(boost::asio::io_context& io_context, settings settings);
    ~printer();

    printer(const printer&) = delete;
    printer& operator=(const printer&) = delete;

    // Each must be called on the I/O thread; the completion is called later,
    // exactly once, with 0 or -1. An exception means nothing was sent and the
    // completion will not be called.
    void async_information(const completion& done);
    void async_current_status(const completion& done);
    void async_open_shift(const completion& done);
    void async_close_shift(const completion& done);
    void async_report(const completion& done);
    void async_process_check(const kkm::check& check, const completion& done);
    void async_print_text(const kkm::document_package& document, const completion& done);
    void async_cash_in(double amount, const completion& done);
    void async_repeat(const completion& done);
    void async_open_drawer(const completion& done);

    request_context make_request(const boost::property_tree::ptree& tree, const completion& done);
    void send(request_context context, parse_step parse);

    // True when the register reported an error, which is then recorded; the
    // parse step stops and stores nothing.
    bool check_errorcode(const boost::property_tree::wptree& element);

    void parse_information(const boost::property_tree::wptree& answer);
    void parse_status(const boost::property_tree::wptree& answer);
    void parse_open_shift(const boost::property_tree::wptree& answer);
    void parse_close_shift(const boost::property_tree::wptree& answer);
    void parse_process_check(const boost::property_tree::wptree& answer);

    // The parse step of exchanges whose answer carries only "Errorcode".
    parse_step check_answer(std::wstring name);

    // Read these only on the I/O thread, or after a completion on a thread
    // that has synchronised with it.
    const std::optional<last_error>& error_record() const { return error_; }
    const results& cached() const { return results_; }

private:
    // The request tree with the root element and its "User" and "Password".
    boost::property_tree::ptree request_tree(const char* root) const;

    // Moves the cache out, leaving empty texts and the other values as they were.
    results take_results();

    boost::asio::io_context& io_context_;
    settings settings_;
    asio_http::http_client client_;
    std::optional<last_error> error_;
    results results_;
};

asio_http::url make_url(const printer::settings& settings);
std::vector<std::string> make_headers();

// The request document's bytes, as make_request sends them: the XML
// declaration, a line feed, then the elements without whitespace.
std::vector<char> write_request_body(const boost::property_tree::ptree& tree);

// The blocking form of every operation, for the 1C thread. The work posted to
// the I/O thread owns its promise and a copy of its argument, so a wait that
// gives up leaves nothing dangling; what completes after that is dropped.
class printer::post {
public:
    explicit post(std::shared_ptr<ostrel::process::printer> device);
    post(std::shared_ptr<ostrel::process::printer> device, std::chrono::milliseconds wait_bound);

    // Twice the request time-out (a dropped connection is retried once with
    // a fresh time-out) and some slack for the I/O thread.
    static constexpr std::chrono::milliseconds default_wait_bound{2 * request_timeout_ms + 10000};

    std::optional<information_result> join();
    std::optional<kkm_info_result> information();
    std::optional<status_result> current_status();
    std::optional<open_shift_result> open_shift();
    std::optional<close_shift_result> close_shift();
    std::optional<process_check_result> process_check(const kkm::check& check);
    void print_text(const kkm::document_package& document);
    void cash_in(double amount);
    void report();
    void repeat();
    void open_drawer();

    std::shared_ptr<ostrel::process::printer> printer;

private:
    struct outcome {
        std::optional<last_error> error;
        results cache;
    };
    using starter = std::function<void(ostrel::process::printer&, const completion&)>;

    // Runs start on the I/O thread and waits for its completion; raises
    // model_error for a failed exchange or a wait past the bound.
    outcome run(starter start, bool take_results);

    std::chrono::milliseconds wait_bound;
};

} // namespace ostrel::process
