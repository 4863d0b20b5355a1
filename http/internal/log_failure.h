// A failed close, cancel or socket option is no reason to stop the I/O
// thread; it is only written down.
#pragma once

#include <boost/system/error_code.hpp>

#include "addin/log.h"

namespace asio_http::internal {

inline void log_failure(const wchar_t* what, const boost::system::error_code& error) noexcept {
    if (!error)
        return;
    try {
        OSTREL_LOG(warning) << L"http: " << what << L" failed: " << error.value();
    } catch (...) {
    }
}

} // namespace asio_http::internal
