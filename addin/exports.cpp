// The three functions the platform looks up in the library, and the library
// entry that sets up the log when the library is loaded.
#include "addin/main_object.h"
#include "platform/native_api.h"

#if defined(_WIN32)
#include <windows.h>

#include <boost/thread/detail/tss_hooks.hpp>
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

namespace {

// Boost.Thread, linked statically, ends its record of a thread only when
// that thread exits, and frees its thread-local slot only when told: the
// record of the thread that unloads the library (an event) and the slot
// would stay behind with every load. Made before every other static object
// of the library, this is destroyed after all of them, once nothing logs any
// more; it waits for no thread.
struct thread_data_release {
    ~thread_data_release() {
        boost::on_thread_exit();
        boost::on_process_exit();
    }
};
__attribute__((init_priority(101))) const thread_data_release release_at_unload;

} // namespace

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
