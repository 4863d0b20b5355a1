#include "platform/module.h"

#include <windows.h>

namespace ostrel::platform {

void pin_module() noexcept {
    HMODULE module = nullptr;
    // Found by an address inside this DLL; a pinned module is never unloaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_module), &module);
}

void* hold_module() noexcept {
    HMODULE module = nullptr;
    // A counted reference: the host's FreeLibrary leaves the DLL loaded
    // until this one is freed too.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&hold_module),
                            &module))
        return nullptr;
    return module;
}

void release_module(void* hold) noexcept {
    if (hold != nullptr)
        FreeLibrary(static_cast<HMODULE>(hold));
}

bool join_at_unload() noexcept {
    return false;
}

} // namespace ostrel::platform
