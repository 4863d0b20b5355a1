/*
 * Serves the host's three entry calls: names the one component class, creates an instance by name
 * and destroys it on request. Creation looks the name up in a map of factories, filled on first
 * use, and lists the new object in a set; destruction deletes just what that set lists, so a
 * foreign or already destroyed pointer that is not in it is refused before any delete. Exceptions
 * stop inside each entry function, and failure goes out as null, 0 or -1.
 */
#include "addin/main_object.h"

#include <exception>

#include "addin/component.h"
#include "addin/log.h"
#include "addin/records.h"

namespace ostrel {

namespace {

constexpr char driver_version[] = "1.0.12";
constexpr char protocol_version[] = "3.0";

// Built once and then kept, so the c_str() pointer that get_class_names hands out stays good after
// the call returns. The copy goes unit by unit because WCHAR_T need not be the same type as
// char16_t.
const main_object::class_name& component_class() {
    static const main_object::class_name name = [] {
        const std::u16string text = ctp::to_platform(L"AddIn.KolvatOstrel");
        return main_object::class_name(text.begin(), text.end());
    }();
    return name;
}

// Looks at the address alone and reads no memory: null and 0x1000 fail, 0xFFFF and above pass,
// even if nothing is mapped there.
bool valid(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) >= 0xFFFF;
}

bool registry_filled = false;

// Runs inside catch blocks of functions that still have to return a code, so a failure of the log
// itself is swallowed; under noexcept it would end the process.
void log_exception() noexcept {
    try {
        OSTREL_LOG(error) << L"exception";
    } catch (...) {
    }
}

} // namespace

template <>
std::pair<main_object::class_name, main_object::factory> main_object::constructor<component>() {
    return {component_class(), []() -> IComponentBase* { return new component(); }};
}

std::map<main_object::class_name, main_object::factory>& main_object::classes() {
    static std::map<class_name, factory> instance;
    return instance;
}

// The set forgets the objects it still lists at unload; it never deletes them.
std::set<IComponentBase*>& main_object::objects() {
    static std::set<IComponentBase*> instance;
    return instance;
}

void main_object::attach() {
    try {
        log::init_log();
        OSTREL_LOG(info) << L"DllMain version: " << driver_version;
        OSTREL_LOG(info) << L"Driver's protocol version: " << protocol_version;
    } catch (...) {
        // Loading must not fail because of the log.
    }
}

const WCHAR_T* main_object::get_class_names() {
    try {
        OSTREL_LOG(trace) << L"function: GetClassNames";
    } catch (...) {
    }
    // A try of its own, so that a failed log record does not cost the caller the name.
    try {
        return component_class().c_str();
    } catch (...) {
        return nullptr;
    }
}

long main_object::get_class_object(const WCHAR_T* name, IComponentBase** object) {
    try {
        OSTREL_LOG(trace) << L"function: GetClassObject name: "
                          << (valid(name) ? ctp::from_platform(name) : L"");
    } catch (...) {
    }
    // On this and the other failing paths the result is 0 and *object is left as it was.
    if (!valid(object) || !valid(name))
        return 0;
    try {
        auto& registry = classes();
        // Marked filled only once the class is in, so that a first attempt
        // that ran out of memory does not leave the registry empty for good.
        if (!registry_filled) {
            registry.insert(constructor<component>());
            registry_filled = true;
        }
        const auto found = registry.find(name);
        if (found == registry.end())
            throw std::out_of_range("invalid map<K, T> key");
        IComponentBase* created = found->second();
        try {
            objects().insert(created);
        } catch (...) {
            // Until the set lists the object nothing else refers to it, so a failed insert would
            // leak it.
            delete created;
            throw;
        }
        *object = created;
        return class_object_result<long>(created);
    } catch (...) {
        log_exception();
        return 0;
    }
}

long main_object::destroy_object(IComponentBase** object) {
    try {
        OSTREL_LOG(trace) << L"function: DestroyObject";
        // The order matters: *object is read only after object itself has passed.
        if (!valid(object) || !valid(*object)) {
            OSTREL_LOG(warning) << L"argument error";
            return -1;
        }
        auto& live = objects();
        const auto found = live.find(*object);
        if (found == live.end()) {
            OSTREL_LOG(warning) << L"argument not found";
            return -1;
        }
        // Taken off the list before the delete, so the set does not keep the address of a freed
        // object.
        live.erase(found);
        delete *object;
        *object = nullptr;
        return 0;
    } catch (...) {
        log_exception();
        return -1;
    }
}

} // namespace ostrel
