/*
 * Asks dladdr which file holds one of the library's own functions, then reopens that file with
 * RTLD_NOLOAD, which adds a reference to the loaded copy and never loads a second one.
 */
#include "platform/module.h"

#include <dlfcn.h>

namespace ostrel::platform {

void pin_module() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pin_module), &info) == 0 || info.dli_fname == nullptr)
        return;
    // The handle is never closed: holding it, with RTLD_NODELETE, is the pin.
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void* hold_module() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&hold_module), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    // Each non-null result needs its own release_module.
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void release_module(void* hold) noexcept {
    if (hold != nullptr)
        dlclose(hold);
}

bool join_at_unload() noexcept {
    return true;
}

} // namespace ostrel::platform
