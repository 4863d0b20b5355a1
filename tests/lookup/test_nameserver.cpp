/*
 * Takes DNS queries over UDP and holds them until a test has released their name. One thread runs
 * the io_context: receive() parses a query and either parks it in waiting or hands it to reply(),
 * and answer() posts its work to that same thread, so replies and receives never overlap on the
 * socket. The mutex covers seen, answered and waiting, since wait_for_query() looks at seen from
 * the test's own thread.
 */
#include "tests/lookup/test_nameserver.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cctype>
#include <cstdlib>
#include <future>
#include <utility>

namespace ostrel::test {

namespace {

constexpr std::size_t header_size = 12;
constexpr std::uint16_t type_a = 1;

// The question's name in lower case, and where the question ends; nullopt
// when the query is not one question the server understands.
std::optional<std::pair<std::string, std::size_t>> question(const std::vector<std::uint8_t>& q) {
    if (q.size() < header_size || q[4] != 0 || q[5] != 1)
        return std::nullopt;
    std::string name;
    std::size_t at = header_size;
    // Each label is a length byte and that many characters: 3 f o o 2 k z 0 from offset 12 gives
    // foo.kz, leaves at on the zero byte at 19, and puts the end of the question at 24.
    while (at < q.size() && q[at] != 0) {
        const std::size_t length = q[at++];
        // A label holds at most 63 bytes; larger values mark compression pointers or are reserved,
        // and are refused. The second test keeps the copy below inside the packet.
        if (length > 63 || at + length > q.size())
            return std::nullopt;
        if (!name.empty())
            name += '.';
        for (std::size_t i = 0; i < length; ++i)
            name += static_cast<char>(std::tolower(q[at + i]));
        at += length;
    }
    at += 1 + 4; // the root label, type and class
    // A name that ran off the packet without a zero byte fails here too, so reply() can count back
    // four bytes from the end.
    if (at > q.size())
        return std::nullopt;
    return std::make_pair(name, at);
}

} // namespace

std::optional<std::string> test_nameserver::address() {
    const char* value = std::getenv("OSTREL_SILENT_NAMESERVER");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

test_nameserver::test_nameserver(const std::string& address)
    : socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 53)), buffer(4096) {
    // Queued before the thread starts, as run() returns at once when it has no work.
    receive();
    thread = std::thread([this] { io.run(); });
}

test_nameserver::~test_nameserver() {
    io.stop();
    thread.join();
}

bool test_nameserver::wait_for_query(const std::string& name, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, bound, [&] { return seen.count(name) != 0; });
}

std::chrono::steady_clock::time_point test_nameserver::answer(const std::string& name) {
    std::promise<std::chrono::steady_clock::time_point> sent;
    auto when = sent.get_future();
    // Capturing locals by reference works because when.get() holds this frame until set_value().
    // Calling answer() on the io thread would wait for itself.
    boost::asio::post(io, [&] {
        std::vector<query> queries;
        {
            std::lock_guard<std::mutex> lock(mutex);
            answered.insert(name);
            queries = std::move(waiting[name]);
            waiting.erase(name);
        }
        for (const query& q : queries)
            reply(q);
        sent.set_value(std::chrono::steady_clock::now());
    });
    return when.get();
}

void test_nameserver::receive() {
    socket.async_receive_from(
        boost::asio::buffer(buffer), sender,
        [this](const boost::system::error_code& error, std::size_t size) {
            if (error == boost::asio::error::operation_aborted)
                return;
            if (!error) {
                // Copied, because the next receive overwrites buffer and sender.
                query q{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), sender};
                if (const auto asked = question(q.bytes)) {
                    bool now = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        seen.insert(asked->first);
                        now = answered.count(asked->first) != 0;
                        if (!now)
                            waiting[asked->first].push_back(q);
                    }
                    arrived.notify_all();
                    if (now)
                        reply(q);
                }
            }
            receive();
        });
}

void test_nameserver::reply(const query& q) {
    const auto asked = question(q.bytes);
    if (!asked)
        return;
    const std::size_t end = asked->second;
    const auto type = static_cast<std::uint16_t>(q.bytes[end - 4] << 8 | q.bytes[end - 3]);
    // The header and the question as asked: a response, authoritative,
    // recursion as asked and available, no error; no other section.
    std::vector<std::uint8_t> r(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    // 0x79 keeps the opcode and the recursion-desired bit and clears the rest: a query's 0x01
    // becomes 0x85.
    r[2] = static_cast<std::uint8_t>(0x80 | (q.bytes[2] & 0x79) | 0x04);
    r[3] = 0x80;
    r[6] = 0;
    r[7] = type == type_a ? 1 : 0;
    for (std::size_t i = 8; i < header_size; ++i)
        r[i] = 0;
    if (type == type_a) {
        // The name by pointer to the question, A, IN, no caching, 127.0.0.1.
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        r.insert(r.end(), std::begin(record), std::end(record));
    }
    boost::system::error_code ignored; // the resolver asks again
    socket.send_to(boost::asio::buffer(r), q.from, 0, ignored);
}

} // namespace ostrel::test
