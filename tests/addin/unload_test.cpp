// 1C loads and unloads the add-in again and again, and unloads it without
// Done when a session or the client ends abnormally: the I/O thread must be
// gone before the library's code is, and an unload never waits for it where
// that would hang (Windows, under the loader lock).
#include <gtest/gtest.h>

#include <string>

#include "platform/module.h"
#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"
#include "tools/portable/portable.h"

namespace {

using ostrel::emulator::register_emulator;
using ostrel::host::addin_library;
using ostrel::host::component_host;
using ostrel::host::temp_cwd;
using ostrel::host::variant;
using ostrel::portable::library_loaded;

const std::string sale =
    "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"/>"
    "<Positions><FiscalString Name=\"Молоко\" Quantity=\"2\" PriceWithDiscount=\"45.5\" "
    "AmountWithDiscount=\"91\" VATRate=\"12\"/></Positions><Payments Cash=\"100\"/></CheckPackage>";

// The DeviceID, empty after a fatal failure.
std::string open(component_host& object, std::uint16_t port) {
    for (const auto& [name, value] : {std::pair<const char*, variant>{"host", variant::string("127.0.0.1")},
                                      {"port", variant::integer(port)},
                                      {"login", variant::string("kassir")},
                                      {"password", variant::string("pw")}}) {
        auto set = object.call("УстановитьПараметр", {variant::string(name), value});
        EXPECT_TRUE(set.returned && set.boolean()) << name;
    }
    auto opened = object.call("Подключить", {variant::empty()});
    EXPECT_TRUE(opened.returned && opened.boolean());
    return opened.returned && opened.boolean() ? opened.out(0) : std::string();
}

// Once Close or Done has joined the I/O thread nothing of the library runs,
// so it is unloaded for real every time, on every platform.
TEST(unload, after_close_or_done_ends_cleanly_every_time) {
    temp_cwd dir;
    register_emulator reg("kassir", "pw");
    enum class device { none, opened_and_closed, opened_then_done };
    const struct {
        const char* what;
        device use;
    } rows[] = {
        {"no device", device::none},
        {"a device opened and closed", device::opened_and_closed},
        {"a device opened, then Done", device::opened_then_done},
    };
    // Under Wine every load of the DLL keeps thread-local slots of its
    // static runtime, which run out after some 540 loads in one process.
    const int cycles = 150;
    const std::string path = addin_library::default_path();
    if (library_loaded(path))
        GTEST_SKIP() << "the library was pinned by an earlier test of this process";
    for (const auto& r : rows) {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE(std::string(r.what) + ", cycle " + std::to_string(cycle));
            {
                addin_library library;
                auto object = library.create();
                ASSERT_EQ(object->info(), 3003);
                if (r.use != device::none) {
                    const std::string id = open(*object, reg.port());
                    ASSERT_FALSE(id.empty());
                    if (r.use == device::opened_and_closed) {
                        auto closed = object->call("Отключить", {variant::string(id)});
                        ASSERT_TRUE(closed.returned && closed.boolean());
                    }
                }
                object->done();
                EXPECT_EQ(object->memory().live(), 0u);
            }
            ASSERT_FALSE(library_loaded(path));
        }
    }
    EXPECT_EQ(reg.request_count(), 2u * cycles); // one Information per Open
}

TEST(unload, without_done_after_open_and_a_check_ends_cleanly_every_time) {
    temp_cwd dir;
    register_emulator reg("kassir", "pw");
    const int cycles = 500;
    std::string path;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        addin_library library;
        path = library.path();
        auto object = library.create();
        const std::string id = open(*object, reg.port());
        ASSERT_FALSE(id.empty());
        auto check = object->call("СформироватьЧек", {variant::string(id), variant::boolean(false),
                                                      variant::string(sale), variant::empty()});
        ASSERT_TRUE(check.returned && check.boolean());
        object->skip_done();
        object.reset(); // DestroyObject, then the library goes
    }
    EXPECT_EQ(reg.request_count(), 2u * cycles);
    // Unloaded for real each time where the unload may join the I/O thread;
    // elsewhere the running thread keeps its hold on the library.
    EXPECT_EQ(library_loaded(path), !ostrel::platform::join_at_unload());
}

} // namespace
