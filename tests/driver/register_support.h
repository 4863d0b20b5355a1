// Driver methods against a register on loopback: the add-in loaded as 1C
// loads it, its settings pointed at the register emulator.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/emulator/register_emulator.h"
#include "tools/host_harness/host_harness.h"

namespace ostrel::test {

using ostrel::emulator::register_emulator;
using ostrel::emulator::register_state;
using ostrel::emulator::script;
using ostrel::host::variant;

inline const std::string internal_error_text = "Внутренная непредвиденная ошибка: ";
inline const std::string input_error_text = "Неожиданные входные параметры";

inline const std::string cashier = "кассир";
// Distinctive enough that finding it anywhere in the log means it leaked.
inline const std::string password = "Пароль-7f3a9c";

// A one-line sale paid in cash.
inline const std::string sale =
    "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"/>"
    "<Positions><FiscalString Name=\"Молоко\" Quantity=\"2\" PriceWithDiscount=\"45.5\" "
    "AmountWithDiscount=\"91\" VATRate=\"12\"/></Positions><Payments Cash=\"100\"/></CheckPackage>";

inline const std::string input_parameters = "<InputParameters><Parameters CashierName=\"Иванов И.И.\" "
                                            "CashierINN=\"123456789012\"/></InputParameters>";

// The device registry lives once per process and its numbers with it: only
// the first device opened in a process is sure to be "1". CTest runs every
// test in a process of its own; a whole-binary run checks numbers relatively.
inline bool& device_opened_in_process() {
    static bool opened = false;
    return opened;
}

class register_test : public ::testing::Test {
protected:
    register_test() : fresh_process(!device_opened_in_process()) {}

    void TearDown() override {
        // Done ends the devices before the log is read.
        h.done();
        EXPECT_EQ(h.memory().live(), 0u);
        EXPECT_TRUE(h.faults().empty());
        EXPECT_FALSE(ostrel::host::log_contains(h.log(), password)) << "the password reached the log";
    }

    bool set(const std::string& name, const variant& value) { return set(h, name, value); }
    bool set(ostrel::host::component_host& object, const std::string& name, const variant& value) {
        auto r = object.call("УстановитьПараметр", {variant::string(name), value});
        return r.returned && r.boolean();
    }

    void connect_to(std::int32_t port, const std::string& login = cashier,
                    const std::string& secret = password) {
        connect_to(h, port, login, secret);
    }
    void connect_to(ostrel::host::component_host& object, std::int32_t port,
                    const std::string& login = cashier, const std::string& secret = password) {
        ASSERT_TRUE(set(object, "host", variant::string("127.0.0.1")));
        ASSERT_TRUE(set(object, "port", variant::integer(port)));
        ASSERT_TRUE(set(object, "login", variant::string(login)));
        ASSERT_TRUE(set(object, "password", variant::string(secret)));
    }

    // Open with the settings as they are: the call's outcome as 1C sees it.
    ostrel::host::call_result try_open() { return try_open(h); }
    ostrel::host::call_result try_open(ostrel::host::component_host& object) {
        auto r = object.call("Подключить", {variant::empty()});
        if (r.returned && r.value.vt() == VTYPE_BOOL && r.boolean())
            device_opened_in_process() = true;
        return r;
    }

    // Points the object's driver at the emulator and opens a device; its DeviceID.
    std::string open() { return open(h); }
    std::string open(ostrel::host::component_host& object) {
        connect_to(object, reg.port());
        auto r = try_open(object);
        EXPECT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
        return r.args.at(0).is_empty() ? std::string() : r.out(0);
    }

    // {value, text} of GetLastError.
    std::pair<std::int32_t, std::string> last_error() {
        auto r = h.call("ПолучитьОшибку", {variant::empty()});
        EXPECT_TRUE(r.returned);
        return {r.integer(), r.out(0)};
    }

    std::vector<std::string> request_roots() const {
        std::vector<std::string> roots;
        for (const auto& request : reg.requests())
            roots.push_back(request.root);
        return roots;
    }

    const bool fresh_process;
    ostrel::host::temp_cwd dir; // before the library: its log goes here
    register_emulator reg{cashier, password};
    ostrel::host::host_harness h;
};

} // namespace ostrel::test
