// The platform's view of the add-in's objects: interface pointers and vtable
// slot numbers as the platform's compiler lays them out, independent of how
// this compiler lays out the classes of platform/native_api.h. The harness
// calls the component only through these tables, and hands the add-in a
// connection and a memory manager whose tables are built here the same way.
#pragma once

#include <cstddef>

namespace ostrel::host::slots {

#if defined(_WIN32)
// 1C for Windows is built with MSVC: one destructor slot, the scalar deleting
// destructor void* (unsigned flags); bit 0 of the flags frees the object.
constexpr std::size_t destructor_slots = 1;
#else
// Itanium C++ ABI (GCC, clang): the complete and the deleting destructor.
constexpr std::size_t destructor_slots = 2;
#endif

// Positions after the destructor slot(s), in the order of the published
// interfaces.
enum init_done : std::size_t { Init, setMemManager, GetInfo, Done };
enum language_extender : std::size_t {
    RegisterExtensionAs,
    GetNProps,
    FindProp,
    GetPropName,
    GetPropVal,
    SetPropVal,
    IsPropReadable,
    IsPropWritable,
    GetNMethods,
    FindMethod,
    GetMethodName,
    GetNParams,
    GetParamDefValue,
    HasRetVal,
    CallAsProc,
    CallAsFunc,
};
enum locale : std::size_t { SetLocale };
enum memory_manager : std::size_t { AllocMemory, FreeMemory };
enum connection : std::size_t {
    AddError,
    Read,
    Write,
    RegisterProfileAs,
    SetEventBufferDepth,
    GetEventBufferDepth,
    ExternalEvent,
    CleanEventBuffer,
    SetStatusLine,
    ResetStatusLine,
};

// The component's interface parts follow each other, one table pointer each:
// IInitDoneBase, ILanguageExtenderBase, LocaleBase.
inline void* part(void* component, std::size_t index) {
    return static_cast<char*>(component) + index * sizeof(void*);
}
inline void* init_done_part(void* component) {
    return part(component, 0);
}
inline void* language_part(void* component) {
    return part(component, 1);
}
inline void* locale_part(void* component) {
    return part(component, 2);
}

// Calls slot destructor_slots + method of the object's table; the object's
// address is the first argument, as in every member call of both ABIs.
template <class R, class... A>
R call(void* object, std::size_t method, A... args) {
    using function = R (*)(void*, A...);
    const function* table = *static_cast<const function* const*>(object);
    return table[destructor_slots + method](object, args...);
}

// Destroys and frees the object through its destructor slot, as the platform
// may do with any interface part of a component.
inline void destroy(void* object) {
#if defined(_WIN32)
    using scalar_deleting = void* (*)(void*, unsigned);
    (*static_cast<const scalar_deleting* const*>(object))[0](object, 1u);
#else
    using deleting = void (*)(void*);
    (*static_cast<const deleting* const*>(object))[1](object);
#endif
}

// An object of the platform's own (connection, memory manager) as the add-in
// sees it: a table pointer, then the harness object that serves the calls.
template <class Owner>
struct table_object {
    const void* const* table;
    Owner* owner;
};

} // namespace ostrel::host::slots
