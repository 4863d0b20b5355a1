#include "device/process_main.h"

#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "addin/log.h"
#include "platform/module.h"
#include "platform/name_lookup.h"

namespace ostrel::process {

model::model(boost::asio::io_context& io_context, parameters params)
    : printer(std::make_shared<ostrel::process::printer>(
          io_context,
          ostrel::process::printer::settings{params.host, params.port, params.login, params.password})),
      params(std::move(params)) {}

std::optional<kkm_info_result> model::information() {
    return ostrel::process::printer::post(printer).information();
}

std::optional<open_shift_result> model::open_shift() {
    return ostrel::process::printer::post(printer).open_shift();
}

std::optional<close_shift_result> model::close_shift() {
    return ostrel::process::printer::post(printer).close_shift();
}

std::optional<status_result> model::current_status() {
    return ostrel::process::printer::post(printer).current_status();
}

object_id new_object_id() {
    static std::atomic<std::uint64_t> last{0};
    return object_id{++last};
}

std::optional<number_t> parse_device_id(std::wstring_view device_id) {
    std::uint32_t number = 0;
    if (!boost::conversion::try_lexical_convert(std::wstring(device_id), number))
        return std::nullopt;
    return number_t{number};
}

void process_main::thread_end::set() {
    boost::lock_guard<boost::mutex> lock(mutex);
    ended = true;
    signal.notify_all();
}

bool process_main::thread_end::wait(std::chrono::milliseconds bound) {
    boost::unique_lock<boost::mutex> lock(mutex);
    return signal.timed_wait(lock, boost::posix_time::milliseconds(bound.count()), [this] { return ended; });
}

process_main::process_main()
    : counter_(number_t{0}), io_context_(std::make_shared<boost::asio::io_context>()) {}

process_main::~process_main() {
    if (!io_thread_.joinable())
        return;
    work_guard_.reset();
    io_context_->stop();
    if (!platform::join_at_unload()) {
        // Nothing may be joined here, nor any Asio object destroyed that
        // owns a thread: the thread keeps its context, the printers and
        // their sockets stay as they are. The thread's hold on the module
        // kept the host from unloading it, so this runs only as the process
        // ends.
        io_thread_.detach();
        static_cast<void>(new std::map<number_t, std::shared_ptr<model>>(std::move(models_)));
        static_cast<void>(new std::shared_ptr<boost::asio::io_context>(std::move(io_context_)));
        return;
    }
    // A pin asked for now would come too late: the unload has begun, and
    // the library goes once this returns. The stopped thread only has to
    // leave the handler it is in, so it is waited for whatever that takes.
    if (!io_end_->wait(join_bound))
        OSTREL_LOG(warning) << L"unload waits for the I/O thread";
    io_thread_.join();
}

number_t process_main::next_free_number() const {
    // Past the end of the range the counter starts again; numbers still in
    // use are skipped, and 0 is never handed out.
    auto number = static_cast<std::uint32_t>(counter_);
    do {
        ++number;
    } while (number == 0 || models_.count(number_t{number}) != 0);
    return number_t{number};
}

device_handle process_main::create(parameters params, object_id opened_by) {
    const number_t number = next_free_number();
    auto device = std::make_shared<model>(*io_context_, std::move(params));
    device->opened_by = opened_by;

    std::function<void(model*)> unregister = [this, number](model*) {
        if (counter_ == number)
            counter_ = number_t{static_cast<std::uint32_t>(number) - 1};
        erase(number);
    };
    models_.emplace(number, device);
    counter_ = number;
    device_handle handle{number, device_ptr(device.get(), std::move(unregister))};

    // A thread that cannot start leaves nothing to join; the handle then
    // takes the registration back on the way out.
    if (!work_guard_)
        start_io();
    return handle;
}

void process_main::start_io() {
    work_guard_ = std::make_shared<work_guard_t>(io_context_->get_executor());
    auto end = std::make_shared<thread_end>();
    try {
        io_thread_ = std::thread(&process_main::run_io, io_context_, end);
    } catch (...) {
        work_guard_.reset();
        throw;
    }
    io_end_ = std::move(end);
    // Where the unload may not wait for the thread, the library must stay
    // mapped for as long as the thread may run: held until it is joined.
    if (!platform::join_at_unload()) {
        module_hold_ = platform::hold_module();
        if (module_hold_ == nullptr)
            platform::pin_module();
    }
}

bool process_main::stop_io() {
    work_guard_.reset();
    if (!io_thread_.joinable())
        return true;
    // Stopped, the context runs no further handler: an exchange still
    // waiting for its register is abandoned, and its socket closes with the
    // context.
    io_context_->stop();
    if (io_end_->wait(join_bound)) {
        io_thread_.join();
        platform::release_module(std::exchange(module_hold_, nullptr));
        return true;
    }
    // A handler that does not return: the thread goes on alone with its
    // context, and the library stays mapped for as long as it may run.
    OSTREL_LOG(error) << L"I/O thread did not end within " << join_bound.count() << L" ms; let go";
    platform::pin_module();
    io_thread_.detach();
    return false;
}

void process_main::renew_context() {
    io_context_ = std::make_shared<boost::asio::io_context>();
    // Of the lookups that the old context's exchanges left to the system,
    // those that have ended since: nothing else may come to free them.
    platform::name_lookup::free_ended();
}

void process_main::release_on_io(std::shared_ptr<model> device) {
    // What the printer owns was made for this context: it goes with a handler
    // of the context, run there, or destroyed with the context once no
    // thread runs it.
    boost::asio::post(*io_context_, [device = std::move(device)]() mutable { device.reset(); });
}

device_handle process_main::open(parameters params, object_id opened_by) {
    device_handle handle = create(std::move(params), opened_by);
    model& device = *std::get<1>(handle);
    auto info = ostrel::process::printer::post(device.printer).join();
    if (info)
        device.serial = info->snm;
    return handle;
}

model* process_main::get(std::wstring_view device_id) {
    const auto number = parse_device_id(device_id);
    if (!number)
        throw invalid_handle();
    const auto found = models_.find(*number);
    if (found == models_.end())
        throw invalid_handle();
    return found->second.get();
}

void process_main::close(std::wstring_view device_id) {
    if (const auto number = parse_device_id(device_id))
        erase(*number);
}

void process_main::erase(number_t number) {
    const auto found = models_.find(number);
    if (found == models_.end())
        return;
    auto device = std::move(found->second);
    models_.erase(found);
    if (models_.empty() && work_guard_)
        stop_io();
    release_on_io(std::move(device));
    if (!work_guard_)
        renew_context();
}

void process_main::reset(object_id opened_by) {
    std::vector<number_t> opened;
    for (const auto& [number, device] : models_)
        if (device->opened_by == opened_by)
            opened.push_back(number);
    // One by one, as Close would: the last device of all stops the I/O
    // thread, and while others remain their context is left as it is.
    for (const number_t number : opened)
        erase(number);
}

void process_main::reset() {
    if (work_guard_)
        stop_io();
    for (auto& entry : models_)
        release_on_io(std::move(entry.second));
    models_.clear();
    renew_context();
}

void process_main::run_io(std::shared_ptr<boost::asio::io_context> io_context,
                          std::shared_ptr<thread_end> end) {
    OSTREL_LOG(debug) << L"main thread entered";
    // An exception leaving run() must not end the thread while devices are
    // open: run() returns normally only when the work guard is gone and the
    // work is done, or when the context is stopped.
    for (;;) {
        try {
            io_context->run();
            break;
        } catch (const std::exception& e) {
            OSTREL_LOG(error) << L"exception: " << ostrel::log::widen(e.what());
        } catch (...) {
            OSTREL_LOG(error) << L"exception: unknown";
        }
    }
    OSTREL_LOG(debug) << L"main thread exited";
    end->set();
}

process_main& registry() {
    static process_main instance;
    return instance;
}

} // namespace ostrel::process
