// Marking codes as 1C might send them: any text, decoded or refused, never a
// crash, a read past the text or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/log/core.hpp>

#include "addin/errors.h"
#include "addin/text.h"
#include "driver/documents/check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Goods without marking write a log record; keep the runs quiet and fast.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One character per byte, so characters outside ASCII reach the decoder too.
    const std::wstring code(data, data + size);
    try {
        const auto marking = ostrel::kkm::details::good_code_data::parse_marking(code);
        // A decoded marking is a GTIN of 14 or 21 digits and a serial of at
        // least 7 bytes, UTF-8 without a zero byte, as the register's XML needs.
        if (marking && (marking->size() < 14 + 7 || marking->find('\0') != std::string::npos ||
                        !ostrel::text::is_utf8(*marking)))
            __builtin_trap();
    } catch (const ostrel::input_error&) {
    }
    return 0;
}
