// The main job: loads the add-in as 1C does and shows what 1C sees.
#include <cstdio>
#include <exception>
#include <iostream>

#include "tools/host_harness/host_harness.h"

int main(int argc, char** argv) {
    using namespace ostrel::host;
    try {
        host_harness h(argc > 1 ? argv[1] : "");
        std::cout << "class names: " << h.library().class_names() << "\n";
        std::cout << "version: " << h.info() << "\n";
        std::cout << "extension: " << h.register_extension().value_or("(refused)") << "\n";
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
