// One logging core for every subsystem. Log statements never throw: a file
// that cannot be written drops its records.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

enum severity_level { trace = 0, debug = 1, info = 2, warning = 3, error = 4 };

namespace ostrel::log {

// Sets up the file sink once per process (the library's load-time entry).
void init_log();

// Takes back what init_log put into the logging core (runs by itself when the
// add-in is unloaded). The core lives in the shared Boost.Log library and
// outlives the add-in, so the sink and attributes whose code goes away with
// the add-in must not stay behind.
void shutdown_log();

using logger_type = boost::log::sources::wseverity_logger_mt<severity_level>;

// Set when the logger is destroyed (the library is unloaded, the process
// ends). A thread still running then drops its records instead of reaching
// a logger that is gone; being trivially destructible, the flag outlives it.
inline std::atomic<bool>& logger_gone() {
    static std::atomic<bool> flag{false};
    return flag;
}

struct guarded_logger {
    logger_type instance;
    ~guarded_logger() { logger_gone().store(true, std::memory_order_release); }
};

// Inline, so that components linked without the frame (the HTTP client) log
// through the same core.
inline logger_type& logger() {
    static guarded_logger holder;
    return holder.instance;
}

// The text in double quotes, a double quote or backslash inside preceded by
// a backslash.
std::wstring quoted(std::wstring_view text);

// A narrow text of unknown origin (an exception's what()) for a wide record:
// UTF-8 when it is, byte by byte otherwise.
std::wstring widen(std::string_view text);

} // namespace ostrel::log

// A loop of at most one pass, so that an "if" around the statement keeps its
// own "else".
#define OSTREL_LOG(level)                                                                                    \
    for (bool ostrel_log_open = !::ostrel::log::logger_gone().load(std::memory_order_acquire);               \
         ostrel_log_open; ostrel_log_open = false)                                                           \
    BOOST_LOG_SEV(::ostrel::log::logger(), (level))
