// One logging core for every subsystem. Log statements never throw: a file
// that cannot be written drops its records.
#pragma once

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

enum severity_level { trace = 0, debug = 1, info = 2, warning = 3, error = 4 };

namespace ostrel::log {

// Sets up the file sink once per process (the library's load-time entry).
void init_log();

boost::log::sources::wseverity_logger_mt<severity_level>& logger();

} // namespace ostrel::log

#define OSTREL_LOG(level) BOOST_LOG_SEV(::ostrel::log::logger(), (level))
