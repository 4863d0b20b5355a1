#include "device/printer.h"
#include "device/unavailable.h"

namespace ostrel::process {

void printer::async_print_text(const kkm::document_package&, const completion&) {
    exchange_unavailable("Print");
}

void printer::async_cash_in(double, const completion&) {
    exchange_unavailable("CashInOut");
}

void printer::async_repeat(const completion&) {
    exchange_unavailable("Repeat");
}

void printer::async_open_drawer(const completion&) {
    exchange_unavailable("Periphery");
}

} // namespace ostrel::process
