// The library's class registry behind the three exports, and the objects it
// has handed out and not yet destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/native_api.h"

namespace ostrel {

// GetClassObject's result for the object it created: its address. Where the
// result cannot hold a pointer (long on 64-bit Windows) the address is cut,
// and an address whose kept bits are all zero would read as failure; the
// platform only tells zero from non-zero and takes the object from the
// out-pointer.
template <class Result>
Result class_object_result(const void* object) {
    const auto address = reinterpret_cast<std::intptr_t>(object);
    if constexpr (sizeof(Result) >= sizeof(address)) {
        return static_cast<Result>(address);
    } else {
        const auto cut = static_cast<Result>(address);
        return cut != 0 ? cut : Result{1};
    }
}

class main_object {
public:
    using factory = std::function<IComponentBase*()>;
    using class_name = std::basic_string<WCHAR_T>;

    // The process-attach work of the library entry: the log and the version
    // records.
    static void attach();

    // The exports.
    static const WCHAR_T* get_class_names();
    static long get_class_object(const WCHAR_T* name, IComponentBase** object);
    static long destroy_object(IComponentBase** object);

    // The name and factory of a class that the registry offers.
    template <class T>
    static std::pair<class_name, factory> constructor();

    static std::map<class_name, factory>& classes();
    static std::set<IComponentBase*>& objects();
};

} // namespace ostrel
