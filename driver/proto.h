// The driver interface's objects: the device object (connection settings and
// the 1C connection), the invoker that every method handler captures, and the
// describer that builds the method table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addin/records.h"
#include "platform/native_api.h"

namespace ostrel {
struct component_impl;
}

namespace ostrel::proto {

struct connection_settings {
    std::optional<std::wstring> password;
    std::optional<std::wstring> login;
    std::optional<std::wstring> host;
    std::optional<std::int32_t> port;
};

class proto_device {
public:
    IAddInDefBase* connection = nullptr;
    connection_settings settings;
};

class proto3_device : public proto_device {};

class proto_invoke {
public:
    proto_invoke(proto_device* device, component_impl* data) : device(device), data(data) {}

    proto_device* device;
    component_impl* data;
    IMemoryManager* memory = nullptr;
};

class proto3_invoke : public proto_invoke {
public:
    using proto_invoke::proto_invoke;
};

class proto3_desc {
public:
    static std::vector<ctp::method_item> method_table(proto3_invoke* invoke);
};

} // namespace ostrel::proto
