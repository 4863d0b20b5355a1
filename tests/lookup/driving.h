// Open and Close as 1C calls them, through the host harness.
#pragma once

#include "tools/host_harness/host_harness.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel::test {

// Drives a component through the host harness by method name: opening sets four parameters one by
// one and then connects, and the id it yields is what closing takes. A refused connection comes
// back as data, while a refused parameter throws.
struct open_result {
    bool opened = false;
    std::string id;
    std::string error; // GetLastError's text when it failed
};

inline open_result open_device(ostrel::host::component_host& object, const std::string& host,
                               std::uint16_t port) {
    using ostrel::host::variant;
    for (const auto& [name, value] : {std::pair<const char*, variant>{"host", variant::string(host)},
                                      {"port", variant::integer(port)},
                                      {"login", variant::string("kassir")},
                                      {"password", variant::string("pw")}}) {
        auto set = object.call("УстановитьПараметр", {variant::string(name), value});
        if (!set.returned || !set.boolean())
            throw std::runtime_error(std::string("SetParameter ") + name + " failed");
    }
    auto opened = object.call("Подключить", {variant::empty()});
    open_result result;
    // A call that did not return counts as a failed open, just like one that returned false.
    result.opened = opened.returned && opened.boolean();
    // Either id or error is filled, never both; the error text takes a second call on the same
    // object.
    if (result.opened)
        result.id = opened.out(0);
    else
        result.error = object.call("ПолучитьОшибку", {variant::empty()}).out(0);
    return result;
}

inline bool close_device(ostrel::host::component_host& object, const std::string& id) {
    auto closed = object.call("Отключить", {ostrel::host::variant::string(id)});
    // False does not tell a failed call from a refused close.
    return closed.returned && closed.boolean();
}

} // namespace ostrel::test
