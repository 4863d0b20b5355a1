#include "device/process_main.h"

#include <utility>

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "addin/log.h"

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

std::optional<number_t> parse_device_id(std::wstring_view device_id) {
    std::uint32_t number = 0;
    if (!boost::conversion::try_lexical_convert(std::wstring(device_id), number))
        return std::nullopt;
    return number_t{number};
}

process_main::process_main()
    : counter_(number_t{0}), io_context_(std::make_shared<boost::asio::io_context>()),
      abandoned_(std::make_shared<std::atomic<bool>>(false)) {}

process_main::~process_main() {
    if (io_thread_.joinable()) {
        abandoned_->store(true);
        io_context_->stop();
        io_thread_.detach();
    }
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

device_handle process_main::create(parameters params) {
    const number_t number = next_free_number();
    auto device = std::make_shared<model>(*io_context_, std::move(params));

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
    if (io_thread_.joinable())
        io_thread_.join();
    io_context_->restart();
    work_guard_ = std::make_shared<work_guard_t>(io_context_->get_executor());
    try {
        io_thread_ = std::thread(&process_main::run_io, io_context_, abandoned_);
    } catch (...) {
        work_guard_.reset();
        throw;
    }
}

device_handle process_main::open(parameters params) {
    device_handle handle = create(std::move(params));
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
    if (models_.erase(number) == 0 || !models_.empty() || !work_guard_)
        return;
    // run() returns once the exchanges still pending on removed printers
    // are done, so the join waits for them.
    work_guard_.reset();
    if (io_thread_.joinable())
        io_thread_.join();
}

void process_main::reset() {
    if (work_guard_) {
        work_guard_.reset();
        if (io_thread_.joinable())
            io_thread_.join();
    }
    models_.clear();
}

void process_main::run_io(std::shared_ptr<boost::asio::io_context> io_context,
                          std::shared_ptr<std::atomic<bool>> abandoned) {
    OSTREL_LOG(debug) << L"main thread entered";
    // An exception leaving run() must not end the thread while devices are
    // open: run() returns normally only when the work guard is gone and the
    // work is done, or when the context is stopped.
    for (;;) {
        try {
            io_context->run();
            break;
        } catch (const std::exception& e) {
            if (!abandoned->load())
                OSTREL_LOG(error) << L"exception: " << ostrel::log::widen(e.what());
        } catch (...) {
            if (!abandoned->load())
                OSTREL_LOG(error) << L"exception: unknown";
        }
    }
    if (!abandoned->load())
        OSTREL_LOG(debug) << L"main thread exited";
}

process_main& registry() {
    static process_main instance;
    return instance;
}

} // namespace ostrel::process
