// The add-in loaded and unloaded again and again, as 1C attaches and drops
// it: every unload ends cleanly, whether the I/O thread ever ran or not
// (on Windows an unload that joined it under the loader lock would hang).
#include <gtest/gtest.h>

#include <string>

#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::host::addin_library;
using ostrel::host::variant;

constexpr int cycles = 200;

enum class device { none, opened_and_closed, opened_then_done };

void set(ostrel::host::component_host& host, const char* name, const variant& value) {
    auto r = host.call(u8"УстановитьПараметр", {variant::string(name), value});
    ASSERT_TRUE(r.returned && r.boolean()) << name;
}

void run_once(device use, std::uint16_t port) {
    addin_library library;
    auto host = library.create();
    ASSERT_EQ(host->info(), 3003);
    if (use == device::none)
        return;
    set(*host, "host", variant::string("127.0.0.1"));
    set(*host, "port", variant::integer(port));
    set(*host, "login", variant::string("kassir"));
    set(*host, "password", variant::string("secret"));
    auto opened = host->call(u8"Подключить", {variant::empty()});
    ASSERT_TRUE(opened.returned && opened.boolean());
    if (use == device::opened_and_closed) {
        auto closed = host->call(u8"Отключить", {variant::string(opened.out(0))});
        ASSERT_TRUE(closed.returned && closed.boolean());
    }
    host->done();
    EXPECT_EQ(host->memory().live(), 0u);
}

TEST(unload, repeated_load_and_unload_ends_cleanly) {
    ostrel::host::temp_cwd dir;
    ostrel::emulator::register_emulator reg("kassir", "secret");
    const struct {
        const char* what;
        device use;
    } rows[] = {
        {"no device", device::none},
        {"a device opened and closed", device::opened_and_closed},
        {"a device opened, then Done", device::opened_then_done},
    };
    for (const auto& r : rows) {
        for (int i = 0; i < cycles; ++i) {
            SCOPED_TRACE(std::string(r.what) + ", cycle " + std::to_string(i));
            run_once(r.use, reg.port());
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    EXPECT_EQ(reg.request_count(), 2u * cycles); // one Information per Open
}

} // namespace
