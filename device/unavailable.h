// Exchanges whose request is not built yet end before anything is sent; the
// blocking operation reports them as an internal failure (kind 0, code 0).
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel::process {

[[noreturn]] inline void exchange_unavailable(const char* exchange) {
    throw std::logic_error(std::string("exchange not available yet: ") + exchange);
}

} // namespace ostrel::process
