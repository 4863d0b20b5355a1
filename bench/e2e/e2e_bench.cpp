// ProcessCheck end to end: 1C's call through the host harness, the add-in's
// reading of the check, its FiscalCheck exchange with the register emulator on
// loopback and DocumentOutputParameters back to 1C; beside it, in the same
// run and against the same emulator, the bare exchange: the very request
// bytes the driver sent, posted by a minimal blocking client on a new
// connection ("Connection: close", as the driver speaks to the register).
//
//     e2e_bench [--benchmark_...]      # add-in: $OSTREL_ADDIN or the one built here
//
// After the runs it prints the driver's time per check as a ratio to the bare
// exchange, what a register given by name costs beside one given by address,
// and the growth from 100 to 1000 goods lines.
#include <benchmark/benchmark.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::emulator::register_emulator;
using ostrel::host::variant;

constexpr int line_counts[] = {1, 10, 100, 1000};
const std::string login = "kassir";

// A fresh one per run, known only to the emulator and the driver.
std::string make_password() {
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += alphabet[pick(random)];
    return text;
}

// A check as 1C sends it: goods lines of two units each, every fifth with a
// discount, every tenth marked; paid by card, so the drawer stays as it is.
std::string make_check(int lines) {
    std::string xml = "<CheckPackage><Parameters CashierName=\"Иванова А.С.\" CashierINN=\"870412300123\" "
                      "OperationType=\"1\" TaxationSystem=\"0\"/><Positions>";
    double total = 0;
    for (int i = 0; i < lines; ++i) {
        const bool discount = i % 5 == 1;
        const bool marked = i % 10 == 3;
        const double amount = discount ? 290.50 : 300.50;
        total += amount;
        xml += "<FiscalString Name=\"Товар №" + std::to_string(i + 1) +
               "\" Quantity=\"2\" PriceWithDiscount=\"" + std::string(discount ? "145.25" : "150.25") +
               "\" AmountWithDiscount=\"" + std::string(discount ? "290.50" : "300.50") + "\"" +
               (discount ? " DiscountAmount=\"10.00\"" : "") +
               " Department=\"1\" VATRate=\"12\" VATAmount=\"32.20\" PaymentMethod=\"4\" "
               "CalculationSubject=\"1\" "
               "MeasurementUnit=\"шт\"";
        xml += marked ? "><GoodCodeData MarkingCode=\"RE0EMKdVl05BQkNkZWYx\"/></FiscalString>" : "/>";
    }
    char payment[64];
    std::snprintf(payment, sizeof payment, "%.2f", total);
    xml += "</Positions><Payments Cash=\"0\" ElectronicPayment=\"" + std::string(payment) +
           "\" PrePayment=\"0\" PostPayment=\"0\" Barter=\"0\"/></CheckPackage>";
    return xml;
}

// The whole request as it reached the register: head lines in the order the
// driver wrote them, then the body.
std::string request_bytes(const ostrel::emulator::recorded_request& r) {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers)
        text += name + ": " + value + "\r\n";
    return text + "\r\n" + r.body;
}

// The minimal client's sockets: BSD sockets, or Winsock with its own names.
#if defined(_WIN32)
using socket_t = SOCKET;
const socket_t no_socket = INVALID_SOCKET;
constexpr int no_signal = 0;
void close_socket(socket_t fd) {
    ::closesocket(fd);
}
#else
using socket_t = int;
const socket_t no_socket = -1;
constexpr int no_signal = MSG_NOSIGNAL;
void close_socket(socket_t fd) {
    ::close(fd);
}
#endif

class socket_error : public std::runtime_error {
public:
    explicit socket_error(const std::string& what) : std::runtime_error(what) {}
};

void send_all(socket_t fd, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const auto n = ::send(fd, data + sent, static_cast<int>(size - sent), no_signal);
        if (n <= 0)
            throw socket_error("send");
        sent += std::size_t(n);
    }
}

// One exchange on a new connection: connect, send, read to the close. With
// a piece size the head goes alone and the body follows in sends of at most
// that many bytes, the way the driver's client writes it.
std::string post(std::uint16_t port, const std::string& request, std::size_t piece = 0) {
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == no_socket)
        throw socket_error("socket");
    struct closer {
        socket_t fd;
        ~closer() { close_socket(fd); }
    } guard{fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw socket_error("connect");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (piece == 0) {
        send_all(fd, request.data(), request.size());
    } else {
        const std::size_t head = request.find("\r\n\r\n") + 4;
        send_all(fd, request.data(), head);
        for (std::size_t at = head; at < request.size(); at += piece)
            send_all(fd, request.data() + at, std::min(piece, request.size() - at));
    }
    std::string answer;
    char buffer[16384];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            throw socket_error("recv");
        if (n == 0)
            break;
        answer.append(buffer, std::size_t(n));
    }
    return answer;
}

bool register_accepted(const std::string& answer) {
    return answer.rfind("HTTP/1.1 200", 0) == 0 &&
           answer.find("<Errorcode>0</Errorcode>") != std::string::npos;
}

// Everything the runs share: the log of the add-in goes to a directory of
// its own, removed at the end.
struct stand {
    ostrel::host::temp_cwd dir;
    std::string password = make_password();
    register_emulator emulator{login, password};
    ostrel::host::host_harness h;
    variant device;                // opened by the address 127.0.0.1
    variant device_by_name;        // the same register, opened by "localhost": looked up for every check
    std::map<int, variant> checks; // by goods lines
    std::map<int, std::string> requests; // the driver's FiscalCheck request, by goods lines

    explicit stand(const std::string& addin) : h(addin) {
        const auto set = [this](const char* name, const variant& value) {
            if (!h.call("УстановитьПараметр", {variant::string(name), value}).boolean())
                throw std::runtime_error(std::string("SetParameter ") + name + " refused");
        };
        const auto open = [&](const char* host) {
            set("host", variant::string(host));
            set("port", variant::integer(emulator.port()));
            set("login", variant::string(login));
            set("password", variant::string(password));
            auto opened = h.call("Подключить", {variant::empty()});
            if (!opened.returned || !opened.boolean())
                throw std::runtime_error(std::string("Open by ") + host + " failed");
            return variant::string(opened.out(0));
        };
        device = open("127.0.0.1");
        device_by_name = open("localhost");
    }

    // A check of that many lines, and the request the driver sends for it,
    // made on first use so a run of one size pays for no other.
    void prepare(int lines) {
        if (requests.count(lines) != 0)
            return;
        checks[lines] = variant::string(make_check(lines));
        emulator.clear_requests();
        if (!process_check(lines))
            throw std::runtime_error("ProcessCheck of " + std::to_string(lines) + " lines failed");
        const auto recorded = emulator.requests();
        if (recorded.size() != 1 || recorded.front().root != "FiscalCheck")
            throw std::runtime_error("no FiscalCheck request recorded");
        requests[lines] = request_bytes(recorded.front());
        if (!register_accepted(post(emulator.port(), requests[lines])))
            throw std::runtime_error("the register refused the recorded request");
        emulator.clear_requests();
    }

    bool process_check(int lines, bool by_name = false) {
        auto r = h.call("СформироватьЧек", {by_name ? device_by_name : device, variant::boolean(false),
                                            checks.at(lines), variant::empty()});
        return r.returned && r.value.vt() == VTYPE_BOOL && r.boolean();
    }

    // Reads and logs the check like ProcessCheck, then stops: nothing is sent.
    bool correction_check(int lines) {
        auto r = h.call("СформироватьЧекКоррекции", {device, checks.at(lines), variant::empty()});
        return r.returned && r.value.vt() == VTYPE_BOOL && !r.boolean() && r.args.at(2).is_empty();
    }
};

std::unique_ptr<stand> the_stand;

// The emulator records every request; forget them now and then, outside the
// timing, so the record does not grow through a long run.
void forget_requests(benchmark::State& state) {
    if (the_stand->emulator.request_count() >= 256) {
        state.PauseTiming();
        the_stand->emulator.clear_requests();
        state.ResumeTiming();
    }
}

bool prepared(benchmark::State& state, int lines) {
    try {
        the_stand->prepare(lines);
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

void driver_on(benchmark::State& state, bool by_name) {
    const int lines = int(state.range(0));
    if (!prepared(state, lines))
        return;
    for (auto _ : state) {
        if (!the_stand->process_check(lines, by_name)) {
            state.SkipWithError("ProcessCheck failed");
            break;
        }
        forget_requests(state);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

void driver(benchmark::State& state) {
    driver_on(state, false);
}

// Every exchange opens a new connection, so the name is looked up each time.
void driver_by_name(benchmark::State& state) {
    driver_on(state, true);
}

// The bare exchange; with a piece size the head goes alone and the body in
// sends of at most that many bytes, the driver's way of writing, which shows
// what that way costs the register's side.
void bare_exchange_written(benchmark::State& state, std::size_t piece) {
    const int lines = int(state.range(0));
    if (!prepared(state, lines))
        return;
    const std::string& request = the_stand->requests.at(lines);
    const std::uint16_t port = the_stand->emulator.port();
    for (auto _ : state) {
        if (!register_accepted(post(port, request, piece))) {
            state.SkipWithError("the register refused the request");
            break;
        }
        forget_requests(state);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

void bare_exchange(benchmark::State& state) {
    bare_exchange_written(state, 0);
}

void bare_exchange_in_pieces(benchmark::State& state) {
    bare_exchange_written(state, 1024);
}

void driver_without_exchange(benchmark::State& state) {
    const int lines = int(state.range(0));
    if (!prepared(state, lines))
        return;
    for (auto _ : state) {
        if (!the_stand->correction_check(lines)) {
            state.SkipWithError("ProcessCorrectionCheck did not answer false");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

// Keeps the mean real time per iteration of every run, by benchmark name.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            auto& [total, count] =
                seconds_[run.run_name.function_name]
                        [int(run.run_name.args.empty() ? 0 : std::stoi(run.run_name.args))];
            total += run.real_accumulated_time / double(run.iterations);
            ++count;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Mean seconds per iteration; 0 when there was no run.
    double seconds(const std::string& name, int lines) const {
        const auto by_name = seconds_.find(name);
        if (by_name == seconds_.end())
            return 0;
        const auto found = by_name->second.find(lines);
        return found == by_name->second.end() || found->second.second == 0
                   ? 0
                   : found->second.first / found->second.second;
    }

private:
    std::map<std::string, std::map<int, std::pair<double, int>>> seconds_;
};

void print_summary(const summary_reporter& r) {
    std::printf(
        "\nProcessCheck, mean real time per check in us: the driver through the host harness with the\n"
        "register given by address and by name (\"localhost\"), the bare exchange of the same request,\n"
        "the bare exchange written in 1024-byte pieces, and the driver's work on the 1C thread alone\n"
        "(ProcessCorrectionCheck: reads and logs the check, sends nothing)\n");
    std::printf("%6s %11s %11s %11s %8s %10s %11s %11s\n", "lines", "driver", "by name", "bare", "ratio",
                "adds", "in pieces", "1C thread");
    for (const int lines : line_counts) {
        const double d = r.seconds("driver", lines);
        const double b = r.seconds("bare_exchange", lines);
        if (d == 0 || b == 0)
            continue;
        std::printf("%6d %11.1f %11.1f %11.1f %8.2f %9.0f%% %11.1f %11.1f\n", lines, d * 1e6,
                    r.seconds("driver_by_name", lines) * 1e6, b * 1e6, d / b, (d / b - 1) * 100,
                    r.seconds("bare_exchange_in_pieces", lines) * 1e6,
                    r.seconds("driver_without_exchange", lines) * 1e6);
    }
    const double d100 = r.seconds("driver", 100), d1000 = r.seconds("driver", 1000);
    const double b100 = r.seconds("bare_exchange", 100), b1000 = r.seconds("bare_exchange", 1000);
    if (d100 > 0 && d1000 > 0 && b100 > 0 && b1000 > 0)
        std::printf("growth from 100 to 1000 lines: driver x%.2f, bare exchange x%.2f (linear: x10)\n",
                    d1000 / d100, b1000 / b100);
    // No verdict: how the two compare depends on the machine and its load,
    // and on the platform's sockets as much as on the driver.
    const double d10 = r.seconds("driver", 10), b10 = r.seconds("bare_exchange", 10);
    if (d10 > 0 && b10 > 0)
        std::printf("10 lines: the driver takes %.2f times the bare exchange (it adds %.0f%%)\n", d10 / b10,
                    (d10 / b10 - 1) * 100);
    const double n10 = r.seconds("driver_by_name", 10);
    if (d10 > 0 && n10 > 0)
        std::printf("10 lines by name: %.1f us more than by address\n", (n10 - d10) * 1e6);
}

std::string addin_path() {
    const char* path = std::getenv("OSTREL_ADDIN");
    return path != nullptr && *path != '\0' ? path : OSTREL_BUILT_ADDIN;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        the_stand = std::make_unique<stand>(addin_path());
    } catch (const std::exception& e) {
        std::cerr << "e2e_bench: " << e.what() << "\n";
        return 1;
    }
    for (const int lines : line_counts) {
        benchmark::RegisterBenchmark("driver", driver)
            ->Arg(lines)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("driver_by_name", driver_by_name)
            ->Arg(lines)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("bare_exchange", bare_exchange)
            ->Arg(lines)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("bare_exchange_in_pieces", bare_exchange_in_pieces)
            ->Arg(lines)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("driver_without_exchange", driver_without_exchange)
            ->Arg(lines)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    the_stand.reset();
    benchmark::Shutdown();
    return 0;
}
