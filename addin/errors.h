// Error records and the exceptions that travel from the place of failure up
// to CallAsFunc, where they become the driver's last error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel {

enum class error_kind : std::uint8_t {
    internal = 0,
    input = 1,
    tcp = 2,
    http = 3,
    xml = 4,
    kkm = 5,
};

struct last_error {
    std::int32_t code;
    error_kind kind;
};

class input_error : public std::runtime_error {
public:
    explicit input_error(const std::string& message) : std::runtime_error(message) {}
};

namespace proto {

class device_not_ready : public std::runtime_error {
public:
    device_not_ready() : std::runtime_error("device-not-ready") {}
};

} // namespace proto

namespace process {

class model_error : public std::runtime_error {
public:
    explicit model_error(const last_error& error)
        : std::runtime_error("model-error"), kind(error.kind), code(error.code) {}

    error_kind kind;
    std::int32_t code;
};

class invalid_handle : public std::out_of_range {
public:
    invalid_handle() : std::out_of_range("invalid handle") {}
};

} // namespace process
} // namespace ostrel
