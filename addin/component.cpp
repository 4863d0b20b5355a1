/*
 * Answers the calls 1C makes on the add-in object: it publishes one property and a table of driver
 * methods, and runs those methods on request. Init takes the connection and fills the tables;
 * setMemManager supplies the allocator needed for strings that are handed back. 1C then turns a
 * name into a position, asks about that position, and calls through CallAsProc or CallAsFunc,
 * which check the arguments before the handler runs. Operations run their bodies inside guarded,
 * so an exception becomes a plain failure value. A refused request leaves a numbered record in the
 * log, and a handler's failure in CallAsFunc is kept as the last error.
 */
#include "addin/component.h"

#include <clocale>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/property_tree/exceptions.hpp>

#include "addin/log.h"
#include "device/process_main.h"

namespace ostrel {

namespace {

// 1C never hands over an object below this address; smaller values are
// small integers or garbage, and dereferencing them would end the process.
constexpr std::uintptr_t min_pointer = 0xFFFF;

// Judges the address alone and reads nothing behind it. Null and 0xFFFE are refused, 0xFFFF is the
// first value accepted.
bool valid(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) >= min_pointer;
}

constexpr wchar_t error_source[] = L"ККМ Острел";

// Each refusal is logged under the same function name, so the number is the only thing that tells
// which check failed. A new check needs a number not used elsewhere. A failure to log is
// swallowed, because the refusal itself must still reach 1C.
void refuse(int line) noexcept {
    try {
        OSTREL_LOG(::error) << L"function: ostrel::component::fatal line: " << line;
    } catch (...) {
    }
}

// The record for an exception that no clause of the operation expected.
void log_unexpected() noexcept {
    // The outer try catches failures of the logging itself; the function is noexcept, so one that
    // escaped would end the process.
    try {
        // The rethrow below needs an exception in flight, so this may be called only from inside a
        // catch clause; anywhere else it would terminate the process.
        try {
            throw;
        } catch (const std::exception& e) {
            OSTREL_LOG(::error) << L"exception: " << log::widen(e.what());
        } catch (...) {
            OSTREL_LOG(::error) << L"exception: Unknown exception";
        }
    } catch (...) {
    }
}

// Runs an operation's body; nothing may leave it towards the platform.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
    // Both the normal value and the failure value have type R, which is deduced from the first
    // argument. That is why callers write -1L or 0L where the operation returns long.
    try {
        return body();
    } catch (...) {
        // This must stay inside the handler, since the exception is examined by rethrowing it.
        log_unexpected();
        return failure;
    }
}

// The connection is used unchecked, so callers must have made sure that it is set.
void report(IAddInDefBase* connection, unsigned short code, std::wstring_view description, long scode) {
    // The converted texts are held in named locals so that their buffers outlive the AddError call
    // that receives bare pointers to them.
    const std::u16string source = ctp::to_platform(error_source);
    const std::u16string text = ctp::to_platform(description);
    connection->AddError(code, reinterpret_cast<const WCHAR_T*>(source.c_str()),
                         reinterpret_cast<const WCHAR_T*>(text.c_str()), scode);
}

// Overwrites the whole variant and frees nothing, so a pointer it held before is simply forgotten.
void clear(tVariant& value) {
    std::memset(&value, 0, sizeof value);
    value.vt = VTYPE_EMPTY;
}

void set_false(tVariant& value) {
    std::memset(&value, 0, sizeof value);
    value.vt = VTYPE_BOOL;
    value.bVal = false;
}

// 1C may leave any byte in bVal; reading it as bool would be undefined.
bool read_bool(const tVariant& value) {
    unsigned char byte = 0;
    std::memcpy(&byte, &value.bVal, 1);
    return byte != 0;
}

// The value is compared whole, so only an exact enumerator gets its name and everything else reads
// as unknown. The results are literals and need no freeing.
const wchar_t* type_name(TYPEVAR vt) {
    switch (vt) {
    case VTYPE_EMPTY:
        return L"VTYPE_EMPTY";
    case VTYPE_NULL:
        return L"VTYPE_NULL";
    case VTYPE_I2:
        return L"VTYPE_I2";
    case VTYPE_I4:
        return L"VTYPE_I4";
    case VTYPE_R4:
        return L"VTYPE_R4";
    case VTYPE_R8:
        return L"VTYPE_R8";
    case VTYPE_DATE:
        return L"VTYPE_DATE";
    case VTYPE_TM:
        return L"VTYPE_TM";
    case VTYPE_PSTR:
        return L"VTYPE_PSTR";
    case VTYPE_INTERFACE:
        return L"VTYPE_INTERFACE";
    case VTYPE_ERROR:
        return L"VTYPE_ERROR";
    case VTYPE_BOOL:
        return L"VTYPE_BOOL";
    case VTYPE_VARIANT:
        return L"VTYPE_VARIANT";
    case VTYPE_I1:
        return L"VTYPE_I1";
    case VTYPE_UI1:
        return L"VTYPE_UI1";
    case VTYPE_UI2:
        return L"VTYPE_UI2";
    case VTYPE_UI4:
        return L"VTYPE_UI4";
    case VTYPE_I8:
        return L"VTYPE_I8";
    case VTYPE_UI8:
        return L"VTYPE_UI8";
    case VTYPE_INT:
        return L"VTYPE_INT";
    case VTYPE_UINT:
        return L"VTYPE_UINT";
    case VTYPE_HRESULT:
        return L"VTYPE_HRESULT";
    case VTYPE_PWSTR:
        return L"VTYPE_PWSTR";
    case VTYPE_BLOB:
        return L"VTYPE_BLOB";
    case VTYPE_CLSID:
        return L"VTYPE_CLSID";
    case VTYPE_STR_BLOB:
        return L"VTYPE_STR_BLOB";
    case VTYPE_VECTOR:
        return L"VTYPE_VECTOR";
    case VTYPE_ARRAY:
        return L"VTYPE_ARRAY";
    case VTYPE_BYREF:
        return L"VTYPE_BYREF";
    case VTYPE_RESERVED:
        return L"VTYPE_RESERVED";
    case VTYPE_ILLEGAL:
        return L"VTYPE_ILLEGAL";
    default:
        return L"unknown";
    }
}

// Positions and counts are 32-bit values, as on the platform's Windows side.
std::int32_t as32(long value) {
    // Where long has 64 bits the upper half is dropped: 4294967295 becomes -1, which in_range then
    // refuses. Check and index with the same converted value, or the two may disagree.
    return static_cast<std::int32_t>(value);
}

// Accepts 0 up to size - 1. The tables are empty until Init fills them, so before that no position
// passes.
template <class T>
bool in_range(std::int32_t position, const std::vector<T>& table) {
    return position >= 0 && static_cast<std::size_t>(position) < table.size();
}

// Drops the length, which the terminating zero makes up for. The buffer comes from the 1C memory
// manager and passes to the platform, so nothing here frees it. Exceptions from the allocation go
// on to the caller.
const WCHAR_T* to_1c(const component_impl& data, std::wstring_view text) {
    return component_impl::alloc_wstring(data, text).data();
}

// The stored value starts as true. A bool has to go with type code 0, because GetPropVal refuses a
// property whose code and stored alternative disagree.
ctp::prop_item enabled_property() {
    return ctp::prop_item{L"OstrelEnabled", L"ОстрелРазрешено", ctp::param_value(true), 0, 1, 1};
}

// Compared with the number field of a method, not with its position in the table.
constexpr std::uint8_t get_last_error_number = 3;
constexpr wchar_t extension_name[] = L"KolvatOstrel";

} // namespace

// Read each time Init runs, so a replacement affects only the components initialised after it is
// installed.
component_impl::table_source component_impl::method_source = &proto::proto3_desc::method_table;

// The index keys are views of the names in the methods, so the two parts must stay together.
// Moving the vector keeps its elements in place, which is what lets Init move both into the
// component.
component_impl::method_table component_impl::make_method_table(proto::proto3_invoke* invoke) {
    method_table table;
    table.methods = method_source(invoke);
    std::uint8_t position = 0;
    for (const auto& method : table.methods) {
        // The position advances for a repeated name too, so it keeps matching the table: names A,
        // B, A give A = 0 and B = 1, and the method at 2 can be reached only by its number.
        table.index.emplace(method.name_ru, position);
        ++position;
    }
    return table;
}

std::basic_string_view<WCHAR_T> component_impl::alloc_wstring(const component_impl& data,
                                                              std::wstring_view text) {
    if (data.memory == nullptr)
        throw std::invalid_argument("1C memory manager");
    const std::u16string platform = ctp::to_platform(text);
    // The limit keeps the byte count within 32 bits with the terminator included: the longest
    // accepted text has 2147483646 units and needs 4294967294 bytes.
    if (platform.size() >= std::numeric_limits<std::uint32_t>::max() / sizeof(WCHAR_T))
        throw std::bad_alloc();
    const auto units = static_cast<std::uint32_t>(platform.size());
    void* buffer = nullptr;
    // Two bytes per unit and two for the terminator, so the 12 units of KolvatOstrel ask for 26
    // bytes. A success that yields no buffer is treated like a refusal.
    if (!data.memory->AllocMemory(&buffer, units * 2ul + 2) || buffer == nullptr)
        throw std::bad_alloc();
    // The extra unit copied is the terminating zero that c_str guarantees; the returned view does
    // not count it.
    std::memcpy(buffer, platform.c_str(), (units + 1ul) * sizeof(WCHAR_T));
    return {static_cast<const WCHAR_T*>(buffer), units};
}

// --- IInitDoneBase ---------------------------------------------------------

bool component::Init(void* connection_pointer) {
    return guarded(false, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::Init";
        if (!valid(connection_pointer)) {
            refuse(50);
            return false;
        }
        // Set before the tables are built, because the report in the handler below already needs
        // the connection.
        connection = static_cast<IAddInDefBase*>(connection_pointer);
        try {
            // Both tables are built in locals first. If memory runs out on the way, the members
            // keep what they held and no half-filled table is ever visible.
            method_table table = make_method_table(&invoke);
            std::vector<ctp::prop_item> properties;
            properties.push_back(enabled_property());
            methods = std::move(table.methods);
            // The new index views the names of the new methods, so it has to be replaced together
            // with them.
            method_index = std::move(table.index);
            props = std::move(properties);
            device.connection = connection;
        } catch (const std::bad_alloc&) {
            report(connection, 1006, L"Bad Alloc", 8);
            refuse(72);
            return false;
        }
        return true;
    });
}

bool component::setMemManager(void* memory_manager) {
    return guarded(false, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::setMemManager";
        if (!valid(memory_manager)) {
            refuse(83);
            return false;
        }
        memory = static_cast<IMemoryManager*>(memory_manager);
        // The handlers work through invoke, which keeps its own copy of the pointer. Both copies
        // must change together, here and in Done.
        invoke.memory = memory;
        return true;
    });
}

long component::GetInfo() {
    // The version is also the failure value, so 1C gets the same answer even if the trace record
    // cannot be written.
    return guarded(version, [] {
        OSTREL_LOG(trace) << L"function: ostrel::component::GetInfo";
        return version;
    });
}

void component::Done() {
    // The trace has a guard of its own so that a logging failure cannot prevent the cleanup that
    // follows.
    guarded(0, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::Done";
        return 0;
    });
    // Forgetting the connection must not depend on the registry ending cleanly.
    guarded(0, [this] {
        process::registry().reset(device.opener);
        return 0;
    });
    // From here on the operations that test the connection refuse until another Init. The tables
    // are kept, so GetNProps and GetNMethods still give their counts.
    connection = nullptr;
    memory = nullptr;
    device.connection = nullptr;
    invoke.memory = nullptr;
}

// --- ILanguageExtenderBase: extension and property -------------------------

bool component::RegisterExtensionAs(WCHAR_T** extension) {
    return guarded(false, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::RegisterExtensionAs";
        if (connection == nullptr) {
            refuse(114);
            return false;
        }
        if (memory == nullptr) {
            refuse(115);
            return false;
        }
        if (!valid(extension)) {
            refuse(116);
            return false;
        }
        // The inner try turns a failed allocation into a numbered refusal here instead of the
        // general record made by guarded. The output pointer is then left as it was.
        try {
            *extension = const_cast<WCHAR_T*>(to_1c(*this, extension_name));
        } catch (...) {
            refuse(124);
            return false;
        }
        return true;
    });
}

long component::GetNProps() {
    return guarded(0L, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::GetNProps";
        const auto count = static_cast<long>(props.size());
        OSTREL_LOG(trace) << L">> " << count;
        return count;
    });
}

// Looks only at Russian names and compares them exactly: ОстрелРазрешено gives 0, while
// OstrelEnabled gives -1 and a refusal record. A bad name pointer gives -1 without a record.
long component::FindProp(const WCHAR_T* name) {
    return guarded(-1L, [&]() -> long {
        OSTREL_LOG(trace) << L"function: ostrel::component::FindProp";
        if (connection == nullptr) {
            refuse(140);
            return -1;
        }
        if (memory == nullptr) {
            refuse(141);
            return -1;
        }
        if (!valid(name))
            return -1;
        const std::wstring wanted = ctp::from_platform(name);
        for (std::size_t i = 0; i < props.size(); ++i)
            if (props[i].name_ru == wanted)
                return static_cast<long>(i);
        refuse(152);
        return -1;
    });
}

const WCHAR_T* component::GetPropName(long prop_num, long prop_alias) {
    return guarded(static_cast<const WCHAR_T*>(nullptr), [&]() -> const WCHAR_T* {
        const std::int32_t position = as32(prop_num);
        const std::int32_t alias = as32(prop_alias);
        OSTREL_LOG(trace) << L"function: ostrel::component::GetPropName num: " << position;
        if (connection == nullptr) {
            refuse(161);
            return nullptr;
        }
        if (memory == nullptr) {
            refuse(162);
            return nullptr;
        }
        if (!in_range(position, props)) {
            refuse(163);
            return nullptr;
        }
        // A negative alias names no name either.
        if (alias > 1 || alias < 0) {
            refuse(166);
            return nullptr;
        }
        try {
            const auto& prop = props[static_cast<std::size_t>(position)];
            // Alias 0 selects the English name and 1 the Russian one, so position 0 with alias 1
            // yields ОстрелРазрешено. The view is only borrowed from the table; 1C receives a
            // copy.
            const std::wstring_view name = alias == 0 ? prop.name_en : prop.name_ru;
            OSTREL_LOG(trace) << L">> " << prop.name_en;
            OSTREL_LOG(trace) << L">> " << log::quoted(name);
            return to_1c(*this, name);
        } catch (...) {
            refuse(179);
            return nullptr;
        }
    });
}

bool component::GetPropVal(const long prop_num, tVariant* value) {
    return guarded(false, [&] {
        const std::int32_t position = as32(prop_num);
        OSTREL_LOG(trace) << L"function: ostrel::component::GetPropVal num: " << position;
        if (!valid(value)) {
            refuse(188);
            return false;
        }
        // Emptied before the remaining checks, so that whichever of them refuses, 1C finds
        // VTYPE_EMPTY and not leftover bytes.
        clear(*value);
        if (connection == nullptr) {
            refuse(191);
            return false;
        }
        if (memory == nullptr) {
            refuse(192);
            return false;
        }
        if (!in_range(position, props)) {
            refuse(193);
            return false;
        }
        const auto& prop = props[static_cast<std::size_t>(position)];
        if (prop.readable == 0) {
            refuse(198);
            return false;
        }
        const auto& stored = prop.value;
        // The type code and the alternative actually stored must agree: 0 with bool, 1 with a
        // 32-bit integer, 2 with a string, 3 with a character vector, 4 with double. Any other
        // pairing is refused, so std::get cannot throw here.
        if (prop.type == 0 && std::holds_alternative<bool>(stored)) {
            value->vt = VTYPE_BOOL;
            value->bVal = std::get<bool>(stored);
        } else if (prop.type == 1 && std::holds_alternative<std::int32_t>(stored)) {
            value->vt = VTYPE_I4;
            value->lVal = std::get<std::int32_t>(stored);
        } else if (prop.type == 2 && std::holds_alternative<std::wstring>(stored)) {
            const auto& text = std::get<std::wstring>(stored);
            ctp::assign_string(*value, memory, text.data(), text.size());
        } else if (prop.type == 3 && std::holds_alternative<std::vector<wchar_t>>(stored)) {
            ctp::assign_xml(*value, memory, std::get<std::vector<wchar_t>>(stored));
        } else if (prop.type == 4 && std::holds_alternative<double>(stored)) {
            value->vt = VTYPE_R8;
            value->dblVal = std::get<double>(stored);
        } else {
            refuse(248);
            return false;
        }
        return true;
    });
}

bool component::SetPropVal(const long prop_num, tVariant* value) {
    return guarded(false, [&] {
        const std::int32_t position = as32(prop_num);
        OSTREL_LOG(trace) << L"function: ostrel::component::SetPropVal num: " << position;
        if (connection == nullptr) {
            refuse(255);
            return false;
        }
        if (!in_range(position, props)) {
            refuse(256);
            return false;
        }
        if (!valid(value)) {
            refuse(257);
            return false;
        }
        auto& prop = props[static_cast<std::size_t>(position)];
        // The type is tested before the write permission, so a value of the wrong type for a
        // read-only property is logged as a type refusal.
        if (ctp::type_mismatch(prop.type, *value)) {
            refuse(262);
            return false;
        }
        if (prop.writable == 0) {
            refuse(266);
            return false;
        }
        // Each case stores the alternative that GetPropVal expects for the same type code.
        // Changing one side alone would make the property unreadable after its first write.
        switch (prop.type) {
        case 0:
            prop.value = read_bool(*value);
            break;
        case 1:
            prop.value = static_cast<std::int32_t>(value->lVal);
            break;
        case 2:
            // With a null pointer the length is taken as 0, whatever wstrLen holds.
            prop.value = ctp::from_platform(value->pwstrVal, value->pwstrVal ? value->wstrLen : 0);
            break;
        case 3: {
            const std::wstring text =
                ctp::from_platform(value->pwstrVal, value->pwstrVal ? value->wstrLen : 0);
            // The vector holds the characters alone, with no terminating zero.
            prop.value = std::vector<wchar_t>(text.begin(), text.end());
            break;
        }
        case 4:
            // An integer is accepted for a floating-point property, so an lVal of 5 is stored as
            // 5.0. A variant that is neither VTYPE_I4 nor VTYPE_R8 gives 0.0.
            prop.value = value->vt == VTYPE_I4   ? static_cast<double>(value->lVal)
                         : value->vt == VTYPE_R8 ? value->dblVal
                                                 : 0.0;
            break;
        default:
            break;
        }
        return true;
    });
}

bool component::IsPropReadable(const long prop_num) {
    return guarded(false, [&] {
        const std::int32_t position = as32(prop_num);
        OSTREL_LOG(trace) << L"function: ostrel::component::IsPropReadable num: " << position;
        if (connection == nullptr) {
            refuse(295);
            return false;
        }
        if (!in_range(position, props)) {
            refuse(296);
            return false;
        }
        // The same flag that GetPropVal tests, so the answer here and the outcome of a read agree.
        // A bad position also answers false.
        return props[static_cast<std::size_t>(position)].readable != 0;
    });
}

bool component::IsPropWritable(const long prop_num) {
    return guarded(false, [&] {
        const std::int32_t position = as32(prop_num);
        OSTREL_LOG(trace) << L"function: ostrel::component::IsPropWritable num: " << position;
        if (connection == nullptr) {
            refuse(305);
            return false;
        }
        if (!in_range(position, props)) {
            refuse(306);
            return false;
        }
        // Matches the test in SetPropVal, where zero means that the write is refused.
        return props[static_cast<std::size_t>(position)].writable != 0;
    });
}

// --- ILanguageExtenderBase: methods ----------------------------------------

bool component::check_method_num(long method_num) {
    // Tests the 32-bit form of the number, so after a true result callers may index methods with
    // as32 of the same number.
    if (in_range(as32(method_num), methods))
        return true;
    // Unlike the other refusals, a bad method number is also shown to 1C through AddError. That
    // needs a live connection, so callers test it first.
    report(connection, 1006, L"check_method_num", 644);
    return false;
}

long component::GetNMethods() {
    return guarded(0L, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::GetNMethods";
        const auto count = static_cast<long>(methods.size());
        OSTREL_LOG(trace) << L"result: " << count;
        return count;
    });
}

long component::FindMethod(const WCHAR_T* name) {
    return guarded(-1L, [&]() -> long {
        if (connection == nullptr) {
            refuse(320);
            return -1;
        }
        if (memory == nullptr) {
            refuse(321);
            return -1;
        }
        if (!valid(name)) {
            refuse(324);
            return -1;
        }
        const std::wstring wanted = ctp::from_platform(name);
        // The index knows Russian names only, and the match is exact. The position found is the
        // one that the other method operations take.
        const auto found = method_index.find(wanted);
        if (found != method_index.end())
            return found->second;
        // 1C asks for this one on its own; its absence is no fault.
        if (wanted != L"ПолучитьНомерВерсии")
            refuse(334);
        return -1;
    });
}

const WCHAR_T* component::GetMethodName(const long method_num, const long method_alias) {
    return guarded(static_cast<const WCHAR_T*>(nullptr), [&]() -> const WCHAR_T* {
        const std::int32_t position = as32(method_num);
        const std::int32_t alias = as32(method_alias);
        OSTREL_LOG(trace) << L"function: ostrel::component::GetMethodName num: " << position << L" alias: "
                          << alias;
        if (connection == nullptr) {
            refuse(344);
            return nullptr;
        }
        if (memory == nullptr) {
            refuse(345);
            return nullptr;
        }
        if (!check_method_num(method_num)) {
            refuse(347);
            return nullptr;
        }
        if (alias > 1 || alias < 0) {
            refuse(350);
            return nullptr;
        }
        try {
            const auto& method = methods[static_cast<std::size_t>(position)];
            const std::wstring_view name = alias == 0 ? method.name_en : method.name_ru;
            OSTREL_LOG(trace) << L">> " << log::quoted(name);
            return to_1c(*this, name);
        } catch (...) {
            refuse(361);
            return nullptr;
        }
    });
}

// A refusal gives 0, which looks the same as a method without parameters; only the log and the
// report tell them apart.
long component::GetNParams(const long method_num) {
    return guarded(0L, [&]() -> long {
        if (connection == nullptr) {
            refuse(367);
            return 0;
        }
        if (memory == nullptr) {
            refuse(368);
            return 0;
        }
        if (!check_method_num(method_num)) {
            refuse(369);
            return 0;
        }
        return static_cast<long>(methods[static_cast<std::size_t>(as32(method_num))].params.size());
    });
}

bool component::GetParamDefValue(const long method_num, const long param_num, tVariant* value) {
    return guarded(false, [&] {
        const std::int32_t position = as32(method_num);
        const std::int32_t index = as32(param_num);
        OSTREL_LOG(trace) << L"function: ostrel::component::GetParamDefValue num:" << position;
        if (connection == nullptr) {
            refuse(380);
            return false;
        }
        if (memory == nullptr) {
            refuse(381);
            return false;
        }
        if (!valid(value)) {
            refuse(382);
            return false;
        }
        clear(*value);
        if (!check_method_num(method_num)) {
            refuse(384);
            return false;
        }
        const auto& params = methods[static_cast<std::size_t>(position)].params;
        if (!in_range(index, params)) {
            refuse(389);
            return false;
        }
        const auto& stored = params[static_cast<std::size_t>(index)].value;
        // A parameter whose stored value is none of these three types leaves the variant at
        // VTYPE_EMPTY, and the call still succeeds.
        if (const bool* b = std::get_if<bool>(&stored)) {
            value->vt = VTYPE_BOOL;
            value->bVal = *b;
        } else if (const std::int32_t* i = std::get_if<std::int32_t>(&stored)) {
            value->vt = VTYPE_I4;
            value->lVal = *i;
        } else if (const std::wstring* s = std::get_if<std::wstring>(&stored)) {
            ctp::assign_string(*value, memory, s->data(), s->size());
        }
        return true;
    });
}

bool component::HasRetVal(const long method_num) {
    return guarded(false, [&] {
        if (connection == nullptr) {
            refuse(421);
            return false;
        }
        if (memory == nullptr) {
            refuse(422);
            return false;
        }
        if (!check_method_num(method_num)) {
            refuse(423);
            return false;
        }
        // CallAsProc and CallAsFunc apply the same test, so a method with a result can be run only
        // as a function and one without only as a procedure.
        return methods[static_cast<std::size_t>(as32(method_num))].has_result == 1;
    });
}

void component::log_params(const tVariant* args, long count) {
    if (args == nullptr)
        return;
    // A logging failure ends here so that check_params can still record which check refused the
    // call.
    try {
        const std::int32_t n = as32(count);
        // Reads as many entries as count says, so the array must really be that long. A count of
        // zero or below logs nothing.
        for (std::int32_t i = 0; i < n; ++i)
            OSTREL_LOG(trace) << L"num: " << i << L" vt: " << type_name(args[i].vt);
    } catch (...) {
    }
}

bool component::check_params(component& self, const ctp::method_item& method, const tVariant* args,
                             long count) {
    // Emptied before the arguments are looked at, so even a refused call forgets the previous
    // error. The exempt method has to find the error still in place.
    if (method.number != get_last_error_number)
        self.error.reset();
    int refusal = 0;
    // No array is acceptable only when the count is 0 and the method takes no parameters.
    if (args == nullptr) {
        if (count != 0 || !method.params.empty())
            refusal = 549;
    } else if (static_cast<std::uint32_t>(count) != method.params.size()) {
        // The count is compared as unsigned, so -1 turns into 4294967295 and cannot match a real
        // table by accident.
        refusal = 557;
    } else {
        for (std::size_t i = 0; i < method.params.size(); ++i) {
            const auto& param = method.params[i];
            // Out parameters are skipped, so 1C may pass a variable of any type there. The first
            // mismatch among the others ends the search.
            if (param.out != 1 && ctp::type_mismatch(param.type, args[i])) {
                refusal = 567;
                break;
            }
        }
    }
    if (refusal == 0)
        return true;
    log_params(args, count);
    refuse(refusal);
    return false;
}

bool component::CallAsProc(const long method_num, tVariant* params, const long count) {
    return guarded(false, [&] {
        OSTREL_LOG(trace) << L"function: ostrel::component::CallAsProc num: " << as32(method_num);
        if (connection == nullptr) {
            refuse(433);
            return false;
        }
        if (memory == nullptr) {
            refuse(434);
            return false;
        }
        if (!check_method_num(method_num)) {
            refuse(435);
            return false;
        }
        // Null passes here because a method without parameters may come with no array;
        // check_params decides whether that suits the method.
        if (params != nullptr && !valid(params)) {
            refuse(436);
            return false;
        }
        const auto& method = methods[static_cast<std::size_t>(as32(method_num))];
        if (method.has_result == 1) {
            refuse(440);
            return false;
        }
        if (!check_params(*this, method, params, count))
            return false;
        // A handler's exception only makes the call fail: it is neither logged here nor kept as a
        // last error, and guarded never sees it.
        try {
            // The empty optional tells the handler that there is no place for a result.
            method.handler(params, as32(count), std::nullopt);
        } catch (...) {
            return false;
        }
        return true;
    });
}

// Failures end in one of two ways. The expected ones give 1C a successful call whose result is
// false, with the details usually in the last error; any other exception makes the call itself
// fail.
bool component::CallAsFunc(const long method_num, tVariant* result, tVariant* params, const long count) {
    return guarded(false, [&] {
        if (connection == nullptr) {
            refuse(460);
            return false;
        }
        if (memory == nullptr) {
            refuse(461);
            return false;
        }
        if (!check_method_num(method_num)) {
            refuse(462);
            return false;
        }
        if (!valid(result)) {
            refuse(463);
            return false;
        }
        if (params != nullptr && !valid(params)) {
            refuse(464);
            return false;
        }
        const auto& method = methods[static_cast<std::size_t>(as32(method_num))];
        OSTREL_LOG(trace) << L"function: ostrel::component::CallAsFunc method: " << method.name_ru;
        if (method.has_result != 1) {
            refuse(469);
            return false;
        }
        if (!check_params(*this, method, params, count))
            return false;
        try {
            method.handler(params, as32(count), std::ref(*result));
            return true;
        } catch (const process::model_error& e) {
            // The code and kind come from the exception itself, while the input failures below
            // share the code -1.
            error = last_error{e.code, e.kind};
            OSTREL_LOG(::error) << L"model error : " << static_cast<int>(e.kind) << L":" << e.code;
        } catch (const boost::property_tree::ptree_bad_data& e) {
            // ptree_bad_data and ptree_bad_path are siblings under ptree_error, so each needs its
            // own clause. Other property tree errors fall through to the last clause and count as
            // internal.
            error = last_error{-1, error_kind::input};
            OSTREL_LOG(::error) << L"exception: " << log::widen(e.what());
        } catch (const boost::property_tree::ptree_bad_path& e) {
            error = last_error{-1, error_kind::input};
            OSTREL_LOG(::error) << L"exception: " << log::widen(e.what());
        } catch (const input_error& e) {
            error = last_error{-1, error_kind::input};
            // An empty message is replaced by a fixed text so that the record is never blank.
            const char* message = e.what();
            OSTREL_LOG(::error) << L"exception: "
                                << (message && *message ? log::widen(message)
                                                        : std::wstring(L"Unknown exception"));
        } catch (const proto::device_not_ready&) {
        } catch (...) {
            // Unexpected, standard or not: an internal error, and 1C learns
            // that the call itself failed.
            error = last_error{-1, error_kind::internal};
            // Must be called within this clause, because it rethrows the current exception to read
            // its text.
            log_unexpected();
            return false;
        }
        // Reached after every named clause and replaces whatever the handler had put into the
        // result. device_not_ready comes here too, without a log record or a last error set by its
        // clause.
        set_false(*result);
        return true;
    });
}

// --- LocaleBase ------------------------------------------------------------

void component::SetLocale(const WCHAR_T* locale) {
    guarded(0, [&] {
        // A bad pointer or an empty name leaves the current locale alone; an empty name would
        // otherwise make setlocale take the locale from the environment.
        if (!valid(locale) || locale[0] == 0)
            return 0;
        // The buffer has one place more than the limit and starts zeroed, so the copied name is
        // terminated without further work.
        constexpr std::size_t limit = 63;
        char name[limit + 1] = {};
        for (std::size_t i = 0; locale[i] != 0; ++i) {
            // A name of 63 characters fits; a 64th finds i equal to the limit and the whole name
            // is dropped, not cut short. Anything beyond ASCII is dropped too, since the narrowing
            // below would change it.
            if (i == limit || static_cast<char16_t>(locale[i]) > 0x7F)
                return 0;
            name[i] = static_cast<char>(locale[i]);
        }
        // The setting applies to the whole process, not just this component. A name the C library
        // does not know leaves the locale unchanged, and the call returns nothing that would tell
        // 1C so.
        std::setlocale(LC_ALL, name);
        return 0;
    });
}

} // namespace ostrel
