// 1C unloads the add-in without Done when a session or the client ends
// abnormally: the I/O thread must be gone before the library's code is.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::emulator::register_emulator;
using ostrel::host::addin_library;
using ostrel::host::component_host;
using ostrel::host::temp_cwd;
using ostrel::host::variant;

const std::string sale =
    "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"/>"
    "<Positions><FiscalString Name=\"Молоко\" Quantity=\"2\" PriceWithDiscount=\"45.5\" "
    "AmountWithDiscount=\"91\" VATRate=\"12\"/></Positions><Payments Cash=\"100\"/></CheckPackage>";

void open_and_sell(component_host& object, std::uint16_t port) {
    for (const auto& [name, value] : {std::pair<const char*, variant>{"host", variant::string("127.0.0.1")},
                                      {"port", variant::integer(port)},
                                      {"login", variant::string("kassir")},
                                      {"password", variant::string("pw")}}) {
        auto set = object.call("УстановитьПараметр", {variant::string(name), value});
        ASSERT_TRUE(set.returned && set.boolean()) << name;
    }
    auto opened = object.call("Подключить", {variant::empty()});
    ASSERT_TRUE(opened.returned && opened.boolean());
    auto check = object.call("СформироватьЧек", {variant::string(opened.out(0)), variant::boolean(false),
                                                 variant::string(sale), variant::empty()});
    ASSERT_TRUE(check.returned && check.boolean());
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
        open_and_sell(*object, reg.port());
        if (::testing::Test::HasFatalFailure())
            return;
        object->skip_done();
        object.reset(); // DestroyObject, then the library goes
    }
    EXPECT_EQ(reg.request_count(), 2u * cycles);
    // Unloaded for real each time, not kept mapped.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

} // namespace
