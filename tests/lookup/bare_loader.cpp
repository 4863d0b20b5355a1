// A host that loads nothing but the add-in: no Winsock of its own, so that
// what the add-in's lookups need of the system stays loaded only if the
// add-in keeps it. It opens a device by a name whose lookup outlasts the
// deadline, ends the object and unloads the add-in, tells the test so, and
// lives on past the lookup's end, which the test brings about.
//   bare_loader ADDIN HOST EXPECTED_ERROR DIR
// In DIR it writes "unloaded" and then waits for "answered". Exits 0 when
// all went as expected; the reason otherwise.
#include "tests/lookup/driving.h"
#include "tests/support/platform.h"
#include "tools/host_harness/host_harness.h"
#include "tools/portable/portable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

int fail(const std::string& why) {
    std::cerr << "bare_loader: " << why << std::endl;
    return 1;
}

bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int run(const std::string& addin, const std::string& host, const std::string& expected,
        const std::filesystem::path& dir) {
    using ostrel::portable::library_loaded;
    // 1C for Windows holds Winsock anyway; this host must not.
    if (ostrel::test::platform::windows && library_loaded("ws2_32.dll"))
        return fail("ws2_32.dll is loaded before the add-in");
    {
        ostrel::host::addin_library library(addin);
        auto object = library.create();
        const auto opened = ostrel::test::open_device(*object, host, 9);
        if (opened.opened)
            return fail("Open by " + host + " succeeded");
        if (opened.error != expected)
            return fail("Open by " + host + " failed with \"" + opened.error + "\", not \"" + expected +
                        "\"");
        object->done();
        object.reset(); // DestroyObject
    }
    if (library_loaded(addin))
        return fail("the add-in is still mapped after its unload");
    std::ofstream(dir / "unloaded") << "unloaded\n";
    if (!wait_for_file(dir / "answered", std::chrono::seconds(60)))
        return fail("the test did not say that the lookup was answered");
    // The lookup ends a moment after its answer; a return into unmapped
    // code would end the process with it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return fail("usage: bare_loader ADDIN HOST EXPECTED_ERROR DIR");
    int code = 1;
    try {
        code = run(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        code = fail(e.what());
    }
    // The lookup was still running at the unload, so its record stays the
    // system's for good; the leak checker at exit would count it.
    std::fflush(nullptr);
    std::_Exit(code);
}
