#include "addin/log.h"

#include <exception>
#include <ostream>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/locale/generator.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/file.hpp>

#include "addin/text.h"

// The name in the file for the five levels, the number for any other value.
std::ostream& operator<<(std::ostream& out, severity_level level) {
    static const char* const names[] = {"trace", "debug", "info", "warning", "error"};
    const int value = static_cast<int>(level);
    if (value >= 0 && value < 5)
        return out << names[value];
    return out << value;
}

namespace ostrel::log {

namespace {

namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;

using file_sink = sinks::synchronous_sink<sinks::text_file_backend>;

#if defined(OSTREL_TEST_LOG_DIR)
// A test build's log (see OSTREL_TEST_LOG_DIR in CMakeLists.txt).
const char* const file_name = OSTREL_TEST_LOG_DIR "/ostrel_%N.log";
#else
const char* const file_name = "c:/logs/ostrel_%N.log";
#endif

struct log_state {
    bool initialised = false;
    boost::shared_ptr<file_sink> sink;
    std::vector<boost::log::attribute_set::iterator> attributes;
};

log_state& state() {
    static log_state instance;
    return instance;
}

void add_attribute(log_state& s, const char* name, const boost::log::attribute& value) {
    auto inserted = boost::log::core::get()->add_global_attribute(name, value);
    if (inserted.second)
        s.attributes.push_back(inserted.first);
}

std::locale sink_locale() {
    try {
        return boost::locale::generator()("ru_RU.UTF-8");
    } catch (const std::exception&) {
        // Without that locale the records still reach the file as UTF-8.
        return text::utf8_locale();
    }
}

// Its destructor runs when the add-in is unloaded, and at exit before the
// core (made before it) goes.
struct shutdown_guard {
    ~shutdown_guard() {
        try {
            shutdown_log();
        } catch (...) {
        }
    }
};

} // namespace

void init_log() {
    log_state& s = state();
    if (s.initialised)
        return;
    s.initialised = true;
    auto core = boost::log::core::get();

    add_attribute(s, "LineID", attrs::counter<unsigned int>(1));
    add_attribute(s, "TimeStamp", attrs::local_clock());
    add_attribute(s, "ProcessID", attrs::current_process_id());
    add_attribute(s, "ThreadID", attrs::current_thread_id());

    auto format =
        expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d, %H:%M:%S.%f")
                     << " <" << expr::attr<severity_level>("Severity") << "> " << expr::message;

    s.sink =
        boost::log::add_file_log(keywords::file_name = file_name, keywords::rotation_size = 102400,
                                 keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
                                 keywords::format = format, keywords::auto_flush = true,
                                 keywords::filter = expr::has_attr<severity_level>("Severity") &&
                                                    expr::attr<severity_level>("Severity") >= trace);
    s.sink->imbue(sink_locale());

    // A log that cannot be opened or written (no directory, disk full) drops
    // its records: the 1C process must not fail because of its log.
    s.sink->set_exception_handler(boost::log::make_exception_suppressor());
    core->set_exception_handler(boost::log::make_exception_suppressor());

    static const shutdown_guard guard;
}

void shutdown_log() {
    log_state& s = state();
    if (!s.initialised)
        return;
    auto core = boost::log::core::get();
    if (s.sink) {
        core->remove_sink(s.sink);
        s.sink->flush();
        s.sink.reset();
    }
    for (auto it : s.attributes)
        core->remove_global_attribute(it);
    s.attributes.clear();
    core->set_exception_handler(boost::log::core::exception_handler_type());
    s.initialised = false;
}

std::wstring quoted(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + 2);
    out += L'"';
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\')
            out += L'\\';
        out += c;
    }
    out += L'"';
    return out;
}

std::wstring widen(std::string_view text) {
    try {
        return text::from_utf8(text);
    } catch (const std::exception&) {
        std::wstring out;
        for (char c : text)
            out += static_cast<wchar_t>(static_cast<unsigned char>(c));
        return out;
    }
}

} // namespace ostrel::log
