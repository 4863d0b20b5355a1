// Declarations of the 1C:Enterprise Native API as the platform calls them.
// Written for this project from the platform's published binary layout; the
// vtable slot order, the integer types and the tVariant layout must not change.
#pragma once

#include <cstdint>
#include <cstddef>
#include <ctime>

#if defined(_WIN32)
// On 32-bit x86 this convention makes the callee pop the arguments, so a method declared without
// it would leave the stack unbalanced after each call; 64-bit compilers accept the keyword and
// ignore it.
#define ADDIN_API __stdcall
using WCHAR_T = wchar_t;
#else
#define ADDIN_API
// The platform's strings are UTF-16 on every system; wchar_t is 32-bit here.
using WCHAR_T = char16_t;
#endif

// The destructor's place in every interface's vtable. 1C for Windows is built
// with MSVC, whose virtual destructor is one slot, the scalar deleting
// destructor (destroys, and frees when bit 0 of the flags is set); GCC's is
// two (complete and deleting), which would move every later slot by one.
// Under MinGW the first slot is therefore a virtual of MSVC's signature, and
// the C++ destructor comes after the platform's methods.
#if defined(_WIN32) && !defined(_MSC_VER)
#define NATIVE_API_DESTRUCTOR_SLOT(type)                                                                     \
    virtual void* platform_destroy(unsigned flags) {                                                         \
        if (flags & 1u)                                                                                      \
            delete this;                                                                                     \
        else                                                                                                 \
            this->~type();                                                                                   \
        return this;                                                                                         \
    }
// Being virtual, this destructor lets both branches of platform_destroy reach the derived class,
// although only the interface type is known there.
#define NATIVE_API_DESTRUCTOR(type)                                                                          \
    virtual ~type() {}
#else
// Here the ordinary virtual destructor stands first and the compiler assigns its slots: one under
// MSVC, two under the Itanium ABI that GCC follows on Linux.
#define NATIVE_API_DESTRUCTOR_SLOT(type)                                                                     \
    virtual ~type() {}
// Empty, because the slot macro has already declared the destructor and a second declaration would
// not compile.
#define NATIVE_API_DESTRUCTOR(type)
#endif

// The underlying type matches TYPEVAR, so a value fits `vt` unchanged. The numbers resemble COM's
// VARENUM but are not interchangeable with it: 7 is VTYPE_TM here and VT_DATE there. From 0x1000
// to 0x8000 each constant is a single bit above the twelve bits of the type number, so it can be
// combined with one: 0x4000 | 3 gives 0x4003.
enum ENUMVAR : uint16_t {
    VTYPE_EMPTY = 0,
    VTYPE_NULL = 1,
    VTYPE_I2 = 2,
    VTYPE_I4 = 3,
    VTYPE_R4 = 4,
    VTYPE_R8 = 5,
    VTYPE_DATE = 6,
    VTYPE_TM = 7,
    VTYPE_PSTR = 8,
    VTYPE_INTERFACE = 9,
    VTYPE_ERROR = 10,
    VTYPE_BOOL = 11,
    VTYPE_VARIANT = 12,
    VTYPE_I1 = 13,
    VTYPE_UI1 = 14,
    VTYPE_UI2 = 15,
    VTYPE_UI4 = 16,
    VTYPE_I8 = 17,
    VTYPE_UI8 = 18,
    VTYPE_INT = 19,
    VTYPE_UINT = 20,
    VTYPE_HRESULT = 21,
    VTYPE_PWSTR = 22,
    VTYPE_BLOB = 23,
    VTYPE_CLSID = 24,
    VTYPE_STR_BLOB = 0xFFF,
    VTYPE_VECTOR = 0x1000,
    VTYPE_ARRAY = 0x2000,
    VTYPE_BYREF = 0x4000,
    VTYPE_RESERVED = 0x8000,
    VTYPE_ILLEGAL = 0xFFFF,
};

using TYPEVAR = uint16_t;
using DATE = double;

// The fields fall on their natural alignment, 4 + 2 + 2 + 8 bytes, so the 16 bytes hold no
// padding.
struct native_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(native_guid) == 16, "interface id is 16 bytes");

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
// A tagged union: `vt` alone tells which member is valid. It has no constructor or destructor, so
// a fresh one holds garbage until it is cleared, and overwriting one that holds a string pointer
// frees nothing. The unnamed structs inside the union are a compiler extension, hence the silenced
// pedantic warning.
struct tVariant {
    union {
        int8_t i8Val;
        int16_t shortVal;
        int32_t lVal;
        int intVal;
        unsigned int uintVal;
        int64_t llVal;
        uint8_t ui8Val;
        uint16_t ushortVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t errCode;
        // `long` has 32 bits on Windows and 64 on x86-64 Linux, so the width of this member
        // differs between the two.
        long hRes;
        float fltVal;
        double dblVal;
        bool bVal;
        char chVal;
        WCHAR_T wchVal;
        DATE date;
        native_guid IDVal;
        tVariant* pvarVal;
        // The largest member, which therefore sets the size of the union and the offsets of the
        // two fields after it.
        struct tm tmVal;
        struct {
            void* pInterfaceVal;
            native_guid InterfaceID;
        };
        struct {
            char* pstrVal;
            uint32_t strLen;
        };
        // Pointer and length share their offsets with pstrVal and strLen, so a narrow and a wide
        // string can be told apart by `vt` only.
        struct {
            WCHAR_T* pwstrVal;
            uint32_t wstrLen;
        };
    };
    uint32_t cbElements;
    TYPEVAR vt;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#if defined(_WIN64)
// struct tm is 9 ints and long is 32-bit: a 40-byte union.
static_assert(sizeof(tVariant) == 48, "tVariant layout of the platform");
// The 36 bytes of struct tm are rounded up to 40 for the 8-byte alignment of the pointers. Then
// cbElements takes 40 to 43 and vt 44 to 45, and the tail is padded to 48.
static_assert(offsetof(tVariant, cbElements) == 40, "tVariant layout of the platform");
static_assert(offsetof(tVariant, vt) == 44, "tVariant layout of the platform");
#elif defined(__linux__) && defined(__x86_64__)
// The C library's struct tm adds a long and a pointer after the nine ints: 36 bytes, padded to 40,
// plus 16 make 56. Then cbElements lies at 56 and vt at 60, and the whole is padded to 64.
static_assert(sizeof(tVariant) == 64, "tVariant layout of the platform");
static_assert(offsetof(tVariant, cbElements) == 56, "tVariant layout of the platform");
static_assert(offsetof(tVariant, vt) == 60, "tVariant layout of the platform");
#endif

// Memory that passes between component and platform goes through this interface, since the two may
// use different heaps. Both methods take the address of the caller's pointer, not the pointer
// itself.
class IMemoryManager {
public:
    NATIVE_API_DESTRUCTOR_SLOT(IMemoryManager)
    virtual bool ADDIN_API AllocMemory(void** memory, unsigned long count_bytes) = 0;
    virtual void ADDIN_API FreeMemory(void** memory) = 0;
    NATIVE_API_DESTRUCTOR(IMemoryManager)
};

class IAddInDefBase {
public:
    NATIVE_API_DESTRUCTOR_SLOT(IAddInDefBase)
    virtual bool ADDIN_API AddError(unsigned short code, const WCHAR_T* source, const WCHAR_T* descr,
                                    long scode) = 0;
    virtual bool ADDIN_API Read(WCHAR_T* prop_name, tVariant* value, long* error_code,
                                WCHAR_T** error_descr) = 0;
    virtual bool ADDIN_API Write(WCHAR_T* prop_name, tVariant* value) = 0;
    virtual bool ADDIN_API RegisterProfileAs(WCHAR_T* profile_name) = 0;
    virtual bool ADDIN_API SetEventBufferDepth(long depth) = 0;
    virtual long ADDIN_API GetEventBufferDepth() = 0;
    virtual bool ADDIN_API ExternalEvent(WCHAR_T* source, WCHAR_T* message, WCHAR_T* data) = 0;
    virtual void ADDIN_API CleanEventBuffer() = 0;
    virtual bool ADDIN_API SetStatusLine(WCHAR_T* status_line) = 0;
    virtual void ADDIN_API ResetStatusLine() = 0;
    NATIVE_API_DESTRUCTOR(IAddInDefBase)
};

// Init comes first, then setMemManager, and only then the calls of ILanguageExtenderBase. Both
// pass an untyped pointer, so the receiver must cast it to exactly the interface that the platform
// handed over; a cast to any other would call through the wrong vtable.
class IInitDoneBase {
public:
    NATIVE_API_DESTRUCTOR_SLOT(IInitDoneBase)
    virtual bool ADDIN_API Init(void* connection) = 0;
    virtual bool ADDIN_API setMemManager(void* memory_manager) = 0;
    virtual long ADDIN_API GetInfo() = 0;
    virtual void ADDIN_API Done() = 0;
    NATIVE_API_DESTRUCTOR(IInitDoneBase)
};

// Properties and methods are addressed by number. FindProp and FindMethod turn a name into that
// number, which the other calls then take, so numbering must not change while the platform holds
// one.
class ILanguageExtenderBase {
public:
    NATIVE_API_DESTRUCTOR_SLOT(ILanguageExtenderBase)
    virtual bool ADDIN_API RegisterExtensionAs(WCHAR_T** extension_name) = 0;
    virtual long ADDIN_API GetNProps() = 0;
    virtual long ADDIN_API FindProp(const WCHAR_T* prop_name) = 0;
    virtual const WCHAR_T* ADDIN_API GetPropName(long prop_num, long prop_alias) = 0;
    virtual bool ADDIN_API GetPropVal(const long prop_num, tVariant* value) = 0;
    virtual bool ADDIN_API SetPropVal(const long prop_num, tVariant* value) = 0;
    virtual bool ADDIN_API IsPropReadable(const long prop_num) = 0;
    virtual bool ADDIN_API IsPropWritable(const long prop_num) = 0;
    virtual long ADDIN_API GetNMethods() = 0;
    virtual long ADDIN_API FindMethod(const WCHAR_T* method_name) = 0;
    virtual const WCHAR_T* ADDIN_API GetMethodName(const long method_num, const long method_alias) = 0;
    virtual long ADDIN_API GetNParams(const long method_num) = 0;
    virtual bool ADDIN_API GetParamDefValue(const long method_num, const long param_num, tVariant* value) = 0;
    virtual bool ADDIN_API HasRetVal(const long method_num) = 0;
    virtual bool ADDIN_API CallAsProc(const long method_num, tVariant* params, const long count) = 0;
    virtual bool ADDIN_API CallAsFunc(const long method_num, tVariant* result, tVariant* params,
                                      const long count) = 0;
    NATIVE_API_DESTRUCTOR(ILanguageExtenderBase)
};

class LocaleBase {
public:
    NATIVE_API_DESTRUCTOR_SLOT(LocaleBase)
    virtual void ADDIN_API SetLocale(const WCHAR_T* locale) = 0;
    NATIVE_API_DESTRUCTOR(LocaleBase)
};

// The order of the bases is part of the binary layout. Each base holds nothing but its vtable
// pointer, so in a 64-bit build they lie at offsets 0, 8 and 16, and swapping two would send calls
// to the wrong interface.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
public:
    // Overrides the destructors of all three bases, so deleting through any of them destroys the
    // whole object.
    ~IComponentBase() override {}
};

// The library's exports, as the platform looks them up by name.
extern "C" {
using get_class_names_fn = const WCHAR_T* (*)();
using get_class_object_fn = long (*)(const WCHAR_T* class_name, IComponentBase** object);
using destroy_object_fn = long (*)(IComponentBase** object);
}
