// 1C loads and unloads the add-in again and again, and unloads it without
// Done when a session or the client ends abnormally: the I/O thread must be
// gone before the library's code is, and an unload never waits for it where
// that would hang (Windows, under the loader lock).
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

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
using ostrel::portable::free_thread_slots;
using ostrel::portable::library_loaded;
using ostrel::portable::open_handles;
using ostrel::portable::static_runtime_remains;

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

enum class device { none, opened_and_closed, opened_then_done };
const struct {
    const char* what;
    device use;
} device_uses[] = {
    {"no device", device::none},
    {"a device opened and closed", device::opened_and_closed},
    {"a device opened, then Done", device::opened_then_done},
};

// One session of 1C with the add-in, ended by Done.
void use(component_host& object, device how, std::uint16_t port) {
    if (how != device::none) {
        const std::string id = open(object, port);
        ASSERT_FALSE(id.empty());
        if (how == device::opened_and_closed) {
            auto closed = object.call("Отключить", {variant::string(id)});
            ASSERT_TRUE(closed.returned && closed.boolean());
        }
    }
    object.done();
}

// Once Close or Done has joined the I/O thread nothing of the library runs,
// so it is unloaded for real every time, on every platform.
TEST(unload, after_close_or_done_ends_cleanly_every_time) {
    temp_cwd dir;
    register_emulator reg("kassir", "pw");
    // On Windows every load of the DLL keeps a thread-local slot of its
    // static runtime, which run out after some 1080 loads in one process.
    const int cycles = 150;
    const std::string path = addin_library::default_path();
    if (library_loaded(path))
        GTEST_SKIP() << "the library was pinned by an earlier test of this process";
    for (const auto& r : device_uses) {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE(std::string(r.what) + ", cycle " + std::to_string(cycle));
            {
                addin_library library;
                auto object = library.create();
                ASSERT_EQ(object->info(), 3003);
                ASSERT_NO_FATAL_FAILURE(use(*object, r.use, reg.port()));
                EXPECT_EQ(object->memory().live(), 0u);
            }
            ASSERT_FALSE(library_loaded(path));
        }
    }
    EXPECT_EQ(reg.request_count(), 2u * cycles); // one Information per Open
}

// What a load leaves behind adds up with every load in one process (on
// Windows a load fails once the thread-local slots run out): only what the
// statically linked runtime keeps may stay, nothing of the library's own.
TEST(unload, leaves_no_handle_or_thread_slot_of_its_own) {
    temp_cwd dir;
    const std::string path = addin_library::default_path();
    if (library_loaded(path))
        GTEST_SKIP() << "the library was pinned by an earlier test of this process";
    const auto cycle = [](device how) {
        // A register of its own for each load: once it is gone, so are the
        // sockets of its side. None where no device is opened, so that no
        // thread of this program runs beside the loads.
        std::optional<register_emulator> reg;
        if (how != device::none)
            reg.emplace("kassir", "pw");
        addin_library library;
        ASSERT_NO_FATAL_FAILURE(use(*library.create(), how, reg ? reg->port() : 0));
    };
    const int cycles = 40;
    const auto runtime = static_runtime_remains();
    for (const auto& r : device_uses) {
        SCOPED_TRACE(r.what);
        auto allowed = runtime.handles;
        // Where the register runs beside the loads, this program's own runtime
        // may make an event for one of its locks once, when two of its
        // threads first meet on it.
        int once = 0;
        if (r.use != device::none) {
            for (const auto& [kind, count] : runtime.after_a_thread)
                allowed[kind] += count;
            once = 4;
        }
        // The first load also brings what stays for the process's life (the
        // system's own libraries and their handles).
        ASSERT_NO_FATAL_FAILURE(cycle(r.use));
        const auto handles_before = open_handles();
        const auto slots_before = static_cast<long>(free_thread_slots());
        for (int i = 0; i < cycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(cycle(r.use));
            ASSERT_FALSE(library_loaded(path));
        }
        auto handles = open_handles();
        for (const auto& [kind, count] : handles_before)
            handles[kind] -= count;
        for (const auto& [kind, count] : handles)
            EXPECT_LE(count, cycles * allowed[kind] + once)
                << count << " more handles of kind " << kind << " after " << cycles << " loads";
        EXPECT_LE(slots_before - static_cast<long>(free_thread_slots()),
                  cycles * static_cast<long>(runtime.thread_slots))
            << "thread-local slots taken by " << cycles << " loads";
    }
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

// A thread of the host that called the add-in (and so wrote to its log)
// outlives the library: nothing kept for that thread may run the library's
// code when the thread ends.
TEST(unload, host_thread_that_called_the_addin_ends_after_the_unload) {
    temp_cwd dir;
    const std::string path = addin_library::default_path();
    if (library_loaded(path))
        GTEST_SKIP() << "the library was pinned by an earlier test of this process";
    std::promise<void> called;
    std::promise<void> unloaded;
    std::optional<addin_library> library(std::in_place);
    auto object = library->create();
    long info = 0;
    std::thread caller([&] {
        info = object->info();
        called.set_value();
        unloaded.get_future().wait();
    });
    called.get_future().wait();
    object.reset();
    library.reset();
    const bool loaded = library_loaded(path);
    unloaded.set_value();
    caller.join();
    EXPECT_EQ(info, 3003);
    EXPECT_FALSE(loaded);
}

} // namespace
