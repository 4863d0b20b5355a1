// The process-wide registry of open devices and its single I/O thread.
// Everything here is called on the 1C thread, one call at a time; the I/O
// thread only runs the work posted to the registry's I/O context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "device/printer.h"

namespace ostrel::process {

// The handle number of an open device, which 1C sees as the decimal DeviceID.
enum class number_t : std::uint32_t {};

// The component object that opened a device. Each object gets its own from
// a process-wide counter that never goes back, so an object created later at
// the same address is never taken for an earlier one.
enum class object_id : std::uint64_t {};

object_id new_object_id();

struct parameters {
    std::string host; // UTF-8
    std::uint16_t port = 0;
    std::string login;    // UTF-8
    std::string password; // UTF-8
};

// One open device. Created only by the registry, which owns it.
struct model {
    model(boost::asio::io_context& io_context, parameters params);

    std::optional<kkm_info_result> information();
    std::optional<open_shift_result> open_shift();
    std::optional<close_shift_result> close_shift();
    std::optional<status_result> current_status();

    std::shared_ptr<ostrel::process::printer> printer;
    parameters params;
    std::wstring serial;   // "Snm" of the first Information answer
    object_id opened_by{}; // whose Done ends it
};

// Unregisters the device when destroyed; release() it to keep the device.
using device_ptr = std::unique_ptr<model, std::function<void(model*)>>;
using device_handle = std::tuple<number_t, device_ptr>;

class process_main {
public:
    // How long Close of the last device, Done and unload wait for the I/O
    // thread to end once its context is stopped. Only a handler that does
    // not return keeps it longer; the thread is then let go (and, at
    // unload on Linux, waited for: see the destructor).
    static constexpr std::chrono::milliseconds join_bound{2000};

    process_main();
    // Only when the library is unloaded without Done: the I/O thread is
    // stopped first, then joined where the platform allows it.
    ~process_main();

    process_main(const process_main&) = delete;
    process_main& operator=(const process_main&) = delete;

    // Registers a device opened by that object and asks the register for its
    // Information; a failed exchange leaves no device and gives the number
    // back.
    device_handle open(parameters params, object_id opened_by = object_id{});

    // Any object reaches and closes any open device. get raises
    // invalid_handle.
    model* get(std::wstring_view device_id);
    void close(std::wstring_view device_id);

    void erase(number_t number);

    // The component's Done: ends the devices that object opened; the I/O
    // thread is joined when no device is left, and serves on for the others'.
    // The number counter keeps its value.
    void reset(object_id opened_by);
    // Ends every open device, whoever opened it, and joins the I/O thread
    // (tests).
    void reset();

    // For tests: the I/O context that every printer of the running I/O
    // thread runs on (a fresh one for each thread), and whether the I/O
    // thread is meant to run.
    boost::asio::io_context& io_context() { return *io_context_; }
    bool running() const { return work_guard_ != nullptr; }
    std::size_t size() const { return models_.size(); }

protected:
    // Lets tests bring the counter near the end of its range.
    void set_counter(number_t counter) { counter_ = counter; }

private:
    using work_guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Told by the I/O thread when it leaves run_io; a thread has no timed join.
    // Boost's primitives: on Windows a std::mutex never gives back what the
    // runtime made for it (its record, and an event once two threads met on
    // it), and one of these is made for every I/O thread.
    struct thread_end {
        boost::mutex mutex;
        boost::condition_variable signal;
        bool ended = false;

        void set();
        bool wait(std::chrono::milliseconds bound);
    };

    device_handle create(parameters params, object_id opened_by);
    number_t next_free_number() const;
    void start_io();
    // Stops the context and joins the I/O thread, or lets it go when it does
    // not end within join_bound. True when it was joined.
    bool stop_io();
    // The stopped context goes with everything it still holds (exchanges
    // whose waiters gave up, printers of closed devices), none of it run.
    void renew_context();
    // Hands a device to the current context, never dropped on this thread
    // while another one runs the context.
    void release_on_io(std::shared_ptr<model> device);

    static void run_io(std::shared_ptr<boost::asio::io_context> io_context, std::shared_ptr<thread_end> end);

    number_t counter_;
    // Shared with the I/O thread, so a thread that is let go never runs a
    // context destroyed under it; it then destroys the context itself.
    std::shared_ptr<boost::asio::io_context> io_context_;
    std::shared_ptr<work_guard_t> work_guard_;
    std::thread io_thread_;
    std::shared_ptr<thread_end> io_end_;
    // The library's own reference, held while the I/O thread runs where
    // unload may not join it.
    void* module_hold_ = nullptr;
    std::map<number_t, std::shared_ptr<model>> models_;
};

process_main& registry();

// The DeviceID as a number, by lexical_cast rules: decimal digits with one
// optional sign ("-" wraps modulo 2^32), nothing else.
std::optional<number_t> parse_device_id(std::wstring_view device_id);

} // namespace ostrel::process
