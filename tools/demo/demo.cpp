// The main job: loads the add-in as 1C does and shows what 1C sees of it.
#include <exception>
#include <iostream>
#include <string>

#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::host::host_harness;

void show_component(host_harness& h) {
    std::cout << "class names: " << h.library().class_names() << "\n";
    std::cout << "version: " << h.info() << "\n";
    std::cout << "extension: " << h.register_extension().value_or("(refused)") << "\n";

    const long props = h.n_props();
    std::cout << "properties: " << props << "\n";
    for (long i = 0; i < props; ++i) {
        const auto value = h.prop_val(i);
        std::cout << "  " << h.prop_name(i, 0).value_or("?") << " / " << h.prop_name(i, 1).value_or("?")
                  << " = " << (value.first ? value.second.describe() : "(refused)")
                  << (h.is_prop_readable(i) ? ", readable" : "")
                  << (h.is_prop_writable(i) ? ", writable" : "") << "\n";
    }

    const long methods = h.n_methods();
    std::cout << "methods: " << methods << "\n";
    for (long i = 0; i < methods; ++i) {
        const std::string russian = h.method_name(i, 1).value_or("?");
        std::cout << "  " << i << ": " << h.method_name(i, 0).value_or("?") << " / " << russian << ", "
                  << h.n_params(i) << " parameters" << (h.has_ret_val(i) ? ", returns a value" : "")
                  << (h.find_method(russian) == i ? "" : ", not found by its name") << "\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        host_harness h(argc > 1 ? argv[1] : "");
        show_component(h);
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
