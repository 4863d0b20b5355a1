// Runs the register emulator on its own: prints the port it listens on (one
// line, digits only) and serves until SIGINT or SIGTERM.
//
//   OSTREL_EMULATOR_PASSWORD=... ostrel_emulator_server --user <login>
//
// The password comes from the environment so that it does not show in the
// process list.
#include "tools/emulator/register_emulator.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/portable/portable.h"

int main(int argc, char** argv) {
    std::string user;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            user = argv[++i];
        } else {
            std::cerr << "usage: OSTREL_EMULATOR_PASSWORD=<password> " << argv[0] << " --user <login>\n";
            return 2;
        }
    }
    const char* password = std::getenv("OSTREL_EMULATOR_PASSWORD");
    if (user.empty() || password == nullptr) {
        std::cerr << "usage: OSTREL_EMULATOR_PASSWORD=<password> " << argv[0] << " --user <login>\n";
        return 2;
    }

    ostrel::portable::stop_signal stop; // before the server thread starts
    try {
        ostrel::emulator::register_emulator emulator(user, password);
        std::cout << emulator.port() << std::endl;
        stop.wait();
        emulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "emulator: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
