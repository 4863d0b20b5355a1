// The three functions the platform looks up in the library, and the library
// entry that sets up the log when the library is loaded.
#include "addin/main_object.h"
#include "platform/native_api.h"

#if defined(_WIN32)
#include <windows.h>
#define OSTREL_EXPORT __declspec(dllexport)
#else
#define OSTREL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

OSTREL_EXPORT const WCHAR_T* GetClassNames() {
    return ostrel::main_object::get_class_names();
}

OSTREL_EXPORT long GetClassObject(const WCHAR_T* name, IComponentBase** object) {
    return ostrel::main_object::get_class_object(name, object);
}

OSTREL_EXPORT long DestroyObject(IComponentBase** object) {
    return ostrel::main_object::destroy_object(object);
}
}

#if defined(_WIN32)

BOOL APIENTRY DllMain(HMODULE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        ostrel::main_object::attach();
    return TRUE;
}

#else

namespace {

// What DllMain does at process attach.
__attribute__((constructor)) void on_load() {
    ostrel::main_object::attach();
}

} // namespace

#endif
