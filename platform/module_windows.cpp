#include "platform/module.h"

#include <windows.h>

namespace ostrel::platform {

void pin_module() noexcept {
    HMODULE module = nullptr;
    // Found by an address inside this DLL; a pinned module is never unloaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_module), &module);
}

bool join_at_unload() noexcept {
    return false;
}

} // namespace ostrel::platform
