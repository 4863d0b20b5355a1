#include "addin/log.h"

#include <exception>
#include <mutex>
#include <ostream>
#include <string>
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
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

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

// A synchronous frontend that formats under its lock into a stream of its
// own. Boost's synchronous_sink keeps a formatting context per thread,
// cleaned up by this library's code when the thread ends: a host thread
// that logged and ends after the unload would run that code unmapped.
class file_sink : public sinks::basic_sink_frontend {
public:
    explicit file_sink(boost::shared_ptr<sinks::text_file_backend> backend)
        : basic_sink_frontend(false), backend_(std::move(backend)), stream_(text_) {
        stream_.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    }

    void set_formatter(const boost::log::formatter& format) {
        std::lock_guard<std::mutex> lock(mutex_);
        format_ = format;
    }

    void imbue(const std::locale& locale) {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_.imbue(locale);
    }

    void consume(const boost::log::record_view& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        write(record);
    }

    bool try_consume(const boost::log::record_view& record) override {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        write(record);
        return true;
    }

    void flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            backend_->flush();
        } catch (...) {
            handle_failure();
        }
    }

private:
    // Leaves the stream empty and usable for the next record, whatever the
    // formatting or the backend did to it.
    struct reset_stream {
        file_sink& sink;
        ~reset_stream() {
            sink.text_.clear();
            sink.stream_.rdbuf()->max_size(sink.text_.max_size());
            sink.stream_.rdbuf()->storage_overflow(false);
            sink.stream_.clear();
        }
    };

    void write(const boost::log::record_view& record) {
        reset_stream reset{*this};
        try {
            format_(record, stream_);
            stream_.flush();
            backend_->consume(record, text_);
        } catch (...) {
            handle_failure();
        }
    }

    void handle_failure() {
        boost::log::aux::shared_lock_guard<mutex_type> lock(frontend_mutex());
        if (exception_handler().empty())
            throw;
        exception_handler()();
    }

    std::mutex mutex_;
    boost::shared_ptr<sinks::text_file_backend> backend_;
    boost::log::formatter format_;
    std::string text_;
    boost::log::formatting_ostream stream_;
};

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

    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = file_name, keywords::rotation_size = 102400,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_flush = true);
    s.sink = boost::make_shared<file_sink>(backend);
    s.sink->set_filter(expr::has_attr<severity_level>("Severity") &&
                       expr::attr<severity_level>("Severity") >= trace);
    s.sink->set_formatter(format);
    s.sink->imbue(sink_locale());
    core->add_sink(s.sink);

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
