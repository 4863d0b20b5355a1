// The client against libcurl on the same loopback server in the same run:
// one request at a time and 25 in flight, a new connection per request
// ("Connection: close", as the register is spoken to) and kept-alive.
#include "http/http_client.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;

// Sent by both clients in every request. The curl handles keep a pointer to this text rather than
// a copy, so it has to outlive them.
const std::string request_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FiscalCheck><User>cashier</User><Password>secret</Password>"
    "<Operation>1</Operation><Commodity><Item><Name>Bread</Name><Price><Bills>55</Bills><Coins>0</Coins></"
    "Price>"
    "<Quantity>1</Quantity><Sum><Bills>55</Bills><Coins>0</Coins></Sum></Item></Commodity><Payments><Cash>"
    "<Bills>55</Bills><Coins>0</Coins></Cash></Payments></FiscalCheck>";

// Both canned responses carry this text, and both clients are checked against its length only, not
// its content.
const std::string answer_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FiscalCheck><Errorcode>0</Errorcode>"
    "<ShiftNumber>12</ShiftNumber><TicketNumber>345</TicketNumber><CheckNumber>7"
    "</CheckNumber><FiscalSign>123456789</FiscalSign><DateTime>2024-05-01T10:00:00"
    "</DateTime></FiscalCheck>";

// A small HTTP/1.1 server on its own threads: answers every request with the
// same document, closing when the request asked for it.
class loopback_server {
public:
    // Port 0 lets the system pick a free port, which port() reads back. Both responses are built
    // before the threads start and are only read afterwards, so the four threads share them
    // without a lock.
    loopback_server() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor.set_option(tcp::no_delay(true));
        keep = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
               std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;
        close = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
                std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;
        // Queued before the threads start, because run() returns at once on a context that has no
        // work.
        accept();
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~loopback_server() {
        // An accept is always outstanding, so run() would not return by itself. The joins must
        // finish before the members the handlers use are destroyed.
        io.stop();
        for (auto& thread : threads)
            thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    // One connection with one asynchronous operation outstanding at a time, which is why its
    // handlers can run on any of the four threads without a strand. Each pending handler holds a
    // shared_ptr to the session, so the session ends and its socket closes once a handler returns
    // without starting another operation.
    struct session : std::enable_shared_from_this<session> {
        session(loopback_server& owner, tcp::socket socket) : owner(owner), socket(std::move(socket)) {}

        void read() {
            auto self = shared_from_this();
            socket.async_read_some(boost::asio::buffer(buffer),
                                   [self](const boost::system::error_code& error, std::size_t size) {
                                       if (error)
                                           return;
                                       // One read may bring part of a request or more than one, so
                                       // the bytes gather in pending and answer() decides whether
                                       // they are enough.
                                       self->pending.append(self->buffer.data(), size);
                                       self->answer();
                                   });
        }

        // Answers the first complete request in pending, or goes back to read(), which calls it
        // again when more bytes arrive.
        void answer() {
            const auto head_end = pending.find("\r\n\r\n");
            if (head_end == std::string::npos)
                return read();
            std::size_t length = 0;
            // The field counts only inside the head, so body text cannot be taken for it. The
            // match is exact, capitals and space included; 16 is the length of "Content-Length: ".
            // Without the field the body is taken as empty.
            const auto field = pending.find("Content-Length: ");
            if (field != std::string::npos && field < head_end)
                length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
            // The 4 is the blank line that ends the head. With head_end at 100 and a length of
            // 400, 504 bytes must have arrived.
            if (pending.size() < head_end + 4 + length)
                return read();
            const auto marker = pending.find("Connection: close");
            const bool closing = marker != std::string::npos && marker < head_end;
            // Comes after the header searches, which need the head in place. Only this request is
            // removed; bytes of a following one stay for the next round.
            pending.erase(0, head_end + 4 + length);
            auto self = shared_from_this();
            // The buffer refers to the server's own strings and copies nothing, so they must not
            // change while a write is in flight.
            boost::asio::async_write(socket, boost::asio::buffer(closing ? owner.close : owner.keep),
                                     [self, closing](const boost::system::error_code& error, std::size_t) {
                                         if (error)
                                             return;
                                         if (closing) {
                                             boost::system::error_code ignored;
                                             // Ends only the sending direction: the client sees
                                             // the end of the stream while this side can still
                                             // read.
                                             self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                                             return self->drain();
                                         }
                                         // Goes to answer() rather than read(), since a whole
                                         // further request may already be in pending and no new
                                         // bytes would come to wake a read.
                                         self->answer();
                                     });
        }

        // After its answer the server waits for the client to close first, so
        // the short-lived connections leave no time-wait on the server side.
        void drain() {
            auto self = shared_from_this();
            socket.async_read_some(boost::asio::buffer(buffer),
                                   [self](const boost::system::error_code& error, std::size_t) {
                                       // Whatever arrives is dropped. The client's close shows up
                                       // as an error, which ends the chain and releases the
                                       // session.
                                       if (!error)
                                           self->drain();
                                   });
        }

        loopback_server& owner;
        tcp::socket socket;
        std::array<char, 4096> buffer{};
        std::string pending;
    };

    // Each completion, failed or not, queues the next accept, so the server goes on taking
    // connections until it is stopped.
    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (!error) {
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                // The temporary pointer is gone after this statement; the copy captured inside
                // read() keeps the session alive.
                std::make_shared<session>(*this, std::move(socket))->read();
            }
            accept();
        });
    }

    // Declared before the acceptor, which is constructed from it and must be destroyed first.
    boost::asio::io_context io;
    tcp::acceptor acceptor;
    std::string keep;
    std::string close;
    std::vector<std::thread> threads;
};

loopback_server& server() {
    static loopback_server instance;
    return instance;
}

constexpr int batch = 250; // requests per iteration of a 25-in-flight run
constexpr int in_flight = 25;

// Builds the request once per run, outside the timed loop, so copying the body is not measured.
// Asking for the port starts the server if it is not yet running.
std::shared_ptr<asio_http::http_request> make_request(bool closing) {
    std::vector<std::string> headers{"Content-Type: application/xml"};
    if (closing)
        headers.emplace_back("Connection: close");
    return std::make_shared<asio_http::http_request>(
        asio_http::http_method::post, asio_http::url{"http", "127.0.0.1", "/", "", server().port()}, "",
        30000, asio_http::reserved_text_group{}, std::move(headers),
        std::vector<char>(request_body.begin(), request_body.end()), 0);
}

// Applies the same test as curl_request::succeeded(). A run marked here as failed is left out of
// the rates by collecting_reporter.
void check(const asio_http::http_request_result& result, benchmark::State& state) {
    if (result.error || result.status != 200 || result.body.size() != answer_body.size())
        state.SkipWithError(("asio_http request failed: " + result.error.message()).c_str());
}

void asio_sequential(benchmark::State& state, bool closing) {
    boost::asio::io_context io;
    asio_http::http_client client(io);
    auto request = make_request(closing);
    for (auto _ : state) {
        bool done = false;
        client.async_execute(
            [&](asio_http::http_request_result result) {
                check(result, state);
                done = true;
            },
            request, "cancel");
        // A context that ran out of work stays stopped, and run_one() would then return 0 at once
        // and the loop below would spin forever.
        io.restart();
        // Waits for the flag, not for the context to run dry. The handler writes to locals of this
        // iteration, so the loop may not end before it has run.
        while (!done)
            io.run_one();
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps 25 requests going on a single thread: 25 are started by hand, each completion starts one
// more until 250 are started, and the last 25 completions only count down the window.
void asio_parallel(benchmark::State& state, bool closing) {
    boost::asio::io_context io;
    asio_http::http_client client(io);
    auto request = make_request(closing);
    for (auto _ : state) {
        int started = 0;
        int finished = 0;
        // A named std::function, because the completion handler has to call it again from inside
        // its own body.
        std::function<void()> start_one = [&] {
            ++started;
            client.async_execute(
                [&](asio_http::http_request_result result) {
                    check(result, state);
                    ++finished;
                    if (started < batch)
                        start_one();
                },
                request, "cancel");
        };
        for (int i = 0; i < in_flight; ++i)
            start_one();
        io.restart();
        while (finished < batch)
            io.run_one();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// Stores spaces instead of the data, as only the length is checked later. The full byte count must
// be returned, since libcurl treats any other value as a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(size * count, ' ');
    return size * count;
}

// One reusable easy handle with everything it points to. libcurl keeps the addresses of the header
// list and of body, so the object must stay where it was built; curl_parallel therefore holds
// these by unique_ptr.
struct curl_request {
    explicit curl_request(bool closing) : handle(curl_easy_init()) {
        headers = curl_slist_append(nullptr, "Content-Type: application/xml");
        if (closing)
            headers = curl_slist_append(headers, "Connection: close");
        url = "http://127.0.0.1:" + std::to_string(server().port()) + "/";
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request_body.c_str());
        // curl_easy_setopt is variadic and reads a long here, so the cast is required.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        // Keeps libcurl from using signals for timeouts, which do not mix with the server threads
        // in this process.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    }
    ~curl_request() {
        // The handle goes first because it still refers to the header list.
        curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
    }
    // Call once after each transfer: it empties body, without which the next answer would be added
    // to this one and fail the length check.
    bool succeeded(CURLcode code) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        const bool ok = code == CURLE_OK && status == 200 && body.size() == answer_body.size();
        body.clear();
        return ok;
    }

    CURL* handle;
    curl_slist* headers;
    std::string url;
    std::string body;
};

// The same handle serves all iterations, so its connection cache can reuse the connection in the
// kept-alive case.
void curl_sequential(benchmark::State& state, bool closing) {
    curl_request request(closing);
    for (auto _ : state)
        if (!request.succeeded(curl_easy_perform(request.handle)))
            state.SkipWithError("curl request failed");
    state.SetItemsProcessed(state.iterations());
}

// The same 25-wide window as asio_parallel, driven by libcurl's multi interface: 25 handles are
// added, then re-added 225 times as they finish, giving 250 transfers.
void curl_parallel(benchmark::State& state, bool closing) {
    CURLM* multi = curl_multi_init();
    std::vector<std::unique_ptr<curl_request>> requests;
    std::map<CURL*, curl_request*> by_handle;
    for (int i = 0; i < in_flight; ++i) {
        requests.push_back(std::make_unique<curl_request>(closing));
        by_handle[requests.back()->handle] = requests.back().get();
    }
    for (auto _ : state) {
        int started = 0;
        int finished = 0;
        for (auto& request : requests) {
            curl_multi_add_handle(multi, request->handle);
            ++started;
        }
        while (finished < batch) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                curl_request* request = by_handle[message->easy_handle];
                // Copied before the handle is removed, as removal invalidates the message.
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi, request->handle);
                if (!request->succeeded(code))
                    state.SkipWithError("curl request failed");
                ++finished;
                if (started < batch) {
                    // A finished handle must be removed before it can be added again. Once 250 are
                    // started it stays out, so the next iteration finds all 25 free to add.
                    curl_multi_add_handle(multi, request->handle);
                    ++started;
                }
            }
            // Sleeps until a socket is ready or a second has passed, instead of spinning on
            // curl_multi_perform.
            if (finished < batch)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    // The easy handles are cleaned up before the multi handle they were used with.
    requests.clear();
    curl_multi_cleanup(multi);
    state.SetItemsProcessed(state.iterations() * batch);
}

// Collects requests per second by benchmark name (the median when runs
// are repeated) while printing as usual.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found == run.counters.end() || run.error_occurred)
                continue;
            // The bare registered name, without the suffixes added for repetitions and real time,
            // so main can look rates up by the name it registered.
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    rates[name] = found->second.value;
                    medians[name] = true;
                }
            } else if (!medians[name]) {
                rates[name] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::map<std::string, bool> medians;
};

} // namespace

int main(int argc, char** argv) {
    // Has to come before any other libcurl call, and here also runs before the server threads
    // exist.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const struct {
        const char* row;
        void (*asio)(benchmark::State&, bool);
        void (*curl)(benchmark::State&, bool);
        const char* curl_name;
        bool closing;
    } rows[] = {
        {"one at a time, Connection: close", asio_sequential, curl_sequential, "curl_easy", true},
        {"one at a time, kept alive", asio_sequential, curl_sequential, "curl_easy", false},
        {"25 in flight, Connection: close", asio_parallel, curl_parallel, "curl_multi", true},
        {"25 in flight, kept alive", asio_parallel, curl_parallel, "curl_multi", false},
    };
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> names;
    for (const auto& row : rows) {
        const std::string asio_name = std::string("asio_http/") + row.row;
        const std::string curl_name = std::string(row.curl_name) + "/" + row.row;
        // Other work on the machine moves single runs a lot: repeat them,
        // interleaved, and compare medians.
        benchmark::RegisterBenchmark(asio_name.c_str(), row.asio, row.closing)
            ->UseRealTime()
            ->Repetitions(9)
            ->ReportAggregatesOnly(true);
        // Real time matters because the benchmark thread sleeps while it waits for the server; a
        // rate based on its CPU time would come out too high.
        benchmark::RegisterBenchmark(curl_name.c_str(), row.curl, row.closing)
            ->UseRealTime()
            ->Repetitions(9)
            ->ReportAggregatesOnly(true);
        names.push_back({row.row, {asio_name, curl_name}});
    }
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, ahead of the flags given by the user. The vector holds
    // a pointer into the string, which must live through Initialize.
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    server();
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-36s %14s %14s %8s\n", "row", "asio_http req/s", "libcurl req/s", "ratio");
    for (const auto& name : names) {
        // A benchmark that was filtered out or failed has no entry and is printed as 0.
        const double mine = reporter.rates.count(name.second.first) ? reporter.rates[name.second.first] : 0;
        const double theirs =
            reporter.rates.count(name.second.second) ? reporter.rates[name.second.second] : 0;
        // The ratio is above 1 when asio_http is faster: 12000 against 10000 gives 1.20. The test
        // avoids dividing by a missing rate.
        std::printf("%-36s %14.0f %14.0f %8.2f\n", name.first.c_str(), mine, theirs,
                    theirs > 0 ? mine / theirs : 0);
    }
    curl_global_cleanup();
    return 0;
}
