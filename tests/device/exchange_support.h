// A device opened in the registry against the register emulator, and the
// requests it received as compact XML.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/xml_parser.hpp>

#include "device/process_main.h"
#include "device/printer.h"
#include "tools/emulator/register_emulator.h"

namespace ostrel::test {

struct exchange_test : ::testing::Test {
    emulator::register_emulator reg{"kassir", "pw", initial_state()};
    process::process_main devices;
    process::model* device = nullptr;

    static emulator::register_state initial_state() {
        emulator::register_state st;
        st.clock = "2022-03-31T10:15:00";
        st.cash_cents = 1'000'000;
        return st;
    }

    void SetUp() override {
        auto [number, handle] = devices.open({"127.0.0.1", reg.port(), "kassir", "pw"});
        device = handle.release();
        reg.clear_requests();
    }
    void TearDown() override { devices.reset(); }

    process::printer::post blocking() const { return process::printer::post(device->printer); }

    // The last request the register received, as it read it.
    emulator::recorded_request last_request() const {
        const auto all = reg.requests();
        if (all.empty()) {
            ADD_FAILURE() << "no request reached the register";
            return {};
        }
        return all.back();
    }
};

// The element at path (its last step names it) as compact XML text.
inline std::string fragment(const boost::property_tree::ptree& tree, const std::string& path) {
    namespace pt = boost::property_tree;
    const auto child = tree.get_child_optional(path);
    if (!child)
        return "(no " + path + ")";
    pt::ptree wrapper;
    wrapper.add_child(pt::ptree::path_type(path.substr(path.rfind('.') + 1), '\0'), *child);
    std::ostringstream out;
    pt::write_xml(out, wrapper, pt::xml_writer_make_settings<std::string>(' ', 0));
    const std::string text = out.str();
    return text.substr(text.find('\n') + 1);
}

} // namespace ostrel::test
