#include "device/printer.h"
#include "device/unavailable.h"

namespace ostrel::process {

void printer::async_open_shift(const completion&) {
    exchange_unavailable("OpenShift");
}

void printer::async_close_shift(const completion&) {
    exchange_unavailable("Report");
}

void printer::async_report(const completion&) {
    exchange_unavailable("Report");
}

} // namespace ostrel::process
