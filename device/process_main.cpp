#include "device/process_main.h"

namespace ostrel::process {

void process_main::reset() {}

process_main& registry() {
    static process_main instance;
    return instance;
}

} // namespace ostrel::process
