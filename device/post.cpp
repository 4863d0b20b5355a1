/*
 * Gives callers blocking methods over the printer's asynchronous exchanges. A method wraps its
 * start function and passes it to a common runner, which posts it to the I/O context, waits up to
 * a bound, and then returns the results or throws a model_error. The error record and the result
 * cache are touched here only by work on the I/O context; the waiting thread receives them through
 * a promise. The caller must therefore not be the thread that runs the I/O context, or the work
 * could not start while it waits.
 */
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "addin/log.h"
#include "device/printer.h"

namespace ostrel::process {

namespace {

// Used when an exchange ends with a negative code but left no error record, and for exceptions
// raised while one is started.
constexpr last_error internal_failure{0, error_kind::internal};

} // namespace

printer::post::post(std::shared_ptr<ostrel::process::printer> device)
    : post(std::move(device), default_wait_bound) {}

printer::post::post(std::shared_ptr<ostrel::process::printer> device, std::chrono::milliseconds wait_bound)
    : printer(std::move(device)), wait_bound(wait_bound) {}

// The bound covers the time the work spends in the queue as well as the exchange itself.
printer::post::outcome printer::post::run(starter start, bool take_results) {
    // Shared by the posted work and this waiter: whichever lets go last
    // frees it, so the waiter may give up at the bound.
    struct pending {
        std::promise<outcome> promise;
        // Keeps the promise from being set twice, which would throw: a start function may call the
        // completion and then raise, and the catch block calls it again.
        bool settled = false; // I/O thread only
    };
    auto state = std::make_shared<pending>();
    auto future = state->promise.get_future();

    boost::asio::post(printer->io_context_,
                      [device = printer, state, start = std::move(start), take_results] {
                          completion finish = [device, state, take_results](int code) {
                              if (state->settled)
                                  return;
                              state->settled = true;
                              outcome result;
                              if (code < 0)
                                  result.error = device->error_.value_or(internal_failure);
                              // Moved out here, on the I/O thread, so the waiter does not read the
                              // cache while another exchange writes it.
                              if (take_results)
                                  result.cache = device->take_results();
                              state->promise.set_value(std::move(result));
                          };
                          try {
                              start(*device, finish);
                          } catch (...) {
                              // Raised while the request was built or handed over: nothing
                              // reached the register.
                              device->error_ = internal_failure;
                              finish(-1);
                          }
                      });

    // Giving up does not cancel the exchange. It may still finish later, and its outcome then goes
    // into a promise that nobody reads.
    if (future.wait_for(wait_bound) != std::future_status::ready) {
        OSTREL_LOG(error) << L"device operation gave up waiting after " << wait_bound.count() << L" ms";
        throw model_error(
            last_error{static_cast<std::int32_t>(boost::asio::error::timed_out), error_kind::tcp});
    }
    outcome result = future.get();
    // The error crosses the threads as a value and is thrown here, in the caller's thread.
    if (result.error)
        throw model_error(*result.error);
    return result;
}

std::optional<information_result> printer::post::join() {
    auto result =
        run([](ostrel::process::printer& device, const completion& done) { device.async_information(done); },
            true);
    return std::move(result.cache.information);
}

// Two exchanges under one wait and one bound: the Status request is started from the completion of
// the Information exchange, and only when that one succeeded.
std::optional<kkm_info_result> printer::post::information() {
    // Taken out of the cache as soon as it is read: an abandoned exchange
    // ending before the Status answer would otherwise take it with its own.
    auto identity = std::make_shared<information_result>();
    auto result = run(
        [identity](ostrel::process::printer& device, const completion& done) {
            device.async_information([self = device.shared_from_this(), identity, done](int code) {
                if (code < 0) {
                    // The error record is still that of the Information exchange, so the runner
                    // reports that error.
                    done(code);
                    return;
                }
                *identity = std::move(self->results_.information);
                self->results_.information = information_result{};
                // This completion is called by handle_result outside its try block, so an
                // exception has to become a completion here; otherwise it would leave the handler
                // without done being called.
                try {
                    self->async_current_status(done);
                } catch (...) {
                    self->error_ = internal_failure;
                    done(-1);
                }
            });
        },
        true);
    // A normal return means the final completion has run, so the I/O thread no longer writes to
    // identity.
    return kkm_info_result{std::move(*identity), result.cache.status};
}

std::optional<status_result> printer::post::current_status() {
    auto result = run(
        [](ostrel::process::printer& device, const completion& done) { device.async_current_status(done); },
        true);
    return result.cache.status;
}

std::optional<open_shift_result> printer::post::open_shift() {
    auto result =
        run([](ostrel::process::printer& device, const completion& done) { device.async_open_shift(done); },
            true);
    return result.cache.open_shift;
}

std::optional<close_shift_result> printer::post::close_shift() {
    auto result =
        run([](ostrel::process::printer& device, const completion& done) { device.async_close_shift(done); },
            true);
    return result.cache.close_shift;
}

std::optional<process_check_result> printer::post::process_check(const kkm::check& check) {
    // The check is captured by copy: after a timeout the posted work can still run when the
    // caller's object is gone.
    auto result = run([check](ostrel::process::printer& device,
                              const completion& done) { device.async_process_check(check, done); },
                      true);
    return std::move(result.cache.process_check);
}

// No results are taken, so the cache is left alone and success is simply the absence of an
// exception.
void printer::post::print_text(const kkm::document_package& document) {
    run([document](ostrel::process::printer& device,
                   const completion& done) { device.async_print_text(document, done); },
        false);
}

void printer::post::cash_in(double amount) {
    run([amount](ostrel::process::printer& device,
                 const completion& done) { device.async_cash_in(amount, done); },
        false);
}

void printer::post::report() {
    run([](ostrel::process::printer& device, const completion& done) { device.async_report(done); }, false);
}

void printer::post::repeat() {
    run([](ostrel::process::printer& device, const completion& done) { device.async_repeat(done); }, false);
}

void printer::post::open_drawer() {
    run([](ostrel::process::printer& device, const completion& done) { device.async_open_drawer(done); },
        false);
}

} // namespace ostrel::process
