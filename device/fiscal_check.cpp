#include "device/printer.h"
#include "device/unavailable.h"

namespace ostrel::process {

void printer::async_process_check(const kkm::check&, const completion&) {
    exchange_unavailable("FiscalCheck");
}

} // namespace ostrel::process
