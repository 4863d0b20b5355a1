/*
 * Plays the 1C platform for an add-in library, so that the add-in can be loaded, called and
 * checked from ordinary C++ code. The library's exports create a component object; component_host
 * calls its interfaces by table slot and hands it a connection and a memory manager whose function
 * tables are built by hand here. Values go out as variant turned into tVariant and come back
 * through take_string and take_variant, which check the buffer, free it and note breaches of the
 * memory rules in faults_ instead of throwing. An object must outlive the calls made on it, and
 * its library must outlive the object. The rest reads the add-in's log, either from its files or
 * live through a Boost.Log sink, and gives a test its own working directory.
 */
#include "tools/host_harness/host_harness.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "addin/log.h"
#include "tools/portable/portable.h"

namespace ostrel::host {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Picks the length from the size of the code point, then cuts it into six-bit groups from the top.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC. There is
// no range check here, so callers must replace surrogates and values above 0x10FFFF first.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Takes each wchar_t as a whole code point. Surrogate values and anything above 0x10FFFF become
// U+FFFD, which keeps the result valid UTF-8.
std::string wide_utf8(std::wstring_view text) {
    std::string out;
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = replacement;
        put_utf8(out, c);
    }
    return out;
}

// Escapes the quote and the backslash alone; line breaks and control characters pass through as
// they are.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Shared failure path of the as_ accessors. The message carries describe(), so a failed test shows
// the actual value as well as its type.
[[noreturn]] void wrong_type(const variant& v, const char* wanted) {
    throw std::logic_error(std::string("variant holds ") + v.describe() + ", not " + wanted);
}

bool read_bool(const tVariant& v) {
    // 1C may leave any byte there; reading it as bool would be undefined.
    unsigned char byte = 0;
    std::memcpy(&byte, &v.bVal, 1);
    return byte != 0;
}

} // namespace

// Both conversions run on every call with the whole document, so they are
// timed with the driver in the benchmarks: reserve once, copy ASCII straight.
std::u16string utf16(std::string_view utf8) {
    // One UTF-16 unit per input byte is the upper bound: four bytes give at most two units, and a
    // bad byte gives one U+FFFD. The reserve is therefore enough and the loop does not reallocate.
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    while (i < utf8.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        char32_t c = replacement;
        // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 0xE, so three bytes. A
        // stray continuation byte such as 0x82 matches no pattern and gets 0, which ends as one
        // replacement character.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // The length is checked against the end of the input before any continuation byte is read,
        // so a sequence cut off at the end is replaced and not read past.
        if (len == 0 || i + len > utf8.size()) {
            ++i;
        } else {
            char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                if ((byte(i + k) & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                v = (v << 6) | (byte(i + k) & 0x3F);
            }
            // Smallest code point allowed for each length, indexed by len; it rejects overlong
            // forms. C0 80 decodes to 0, below 0x80, so it is refused and each of its two bytes
            // becomes U+FFFD.
            static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= least[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                c = v;
                i += len;
            } else {
                // Skips one byte and not the whole claimed sequence, so that a valid character
                // right after a broken lead byte is still decoded.
                ++i;
            }
        }
        // Code points beyond the 16-bit range are split into a surrogate pair. For U+1F600 the
        // remainder is 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
        // DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string utf8(std::u16string_view text) {
    std::string out;
    // A starting guess of one and a half bytes per unit; text that needs more makes the string
    // grow as usual.
    out.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // The bound on i + 1 comes before the look at the next unit, so a high surrogate at the
        // very end falls through to the replacement branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split done in utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200, that is
            // 0x1F600. The extra increment skips the low half that has just been used.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        put_utf8(out, c);
    }
    return out;
}

// Reads up to the terminating zero, so the text must have one. Null gives an empty string, which
// lets AddError record a missing source or description.
std::string utf8(const WCHAR_T* text) {
    if (text == nullptr)
        return {};
    return utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// Returns string literals, so the pointer stays valid. A tag outside the list gives "unknown" and
// no error, since describe must cope with whatever tag the add-in wrote.
const char* type_name(TYPEVAR vt) {
    switch (vt) {
    case VTYPE_EMPTY:
        return "VTYPE_EMPTY";
    case VTYPE_NULL:
        return "VTYPE_NULL";
    case VTYPE_I2:
        return "VTYPE_I2";
    case VTYPE_I4:
        return "VTYPE_I4";
    case VTYPE_R4:
        return "VTYPE_R4";
    case VTYPE_R8:
        return "VTYPE_R8";
    case VTYPE_DATE:
        return "VTYPE_DATE";
    case VTYPE_TM:
        return "VTYPE_TM";
    case VTYPE_PSTR:
        return "VTYPE_PSTR";
    case VTYPE_INTERFACE:
        return "VTYPE_INTERFACE";
    case VTYPE_ERROR:
        return "VTYPE_ERROR";
    case VTYPE_BOOL:
        return "VTYPE_BOOL";
    case VTYPE_VARIANT:
        return "VTYPE_VARIANT";
    case VTYPE_I1:
        return "VTYPE_I1";
    case VTYPE_UI1:
        return "VTYPE_UI1";
    case VTYPE_UI2:
        return "VTYPE_UI2";
    case VTYPE_UI4:
        return "VTYPE_UI4";
    case VTYPE_I8:
        return "VTYPE_I8";
    case VTYPE_UI8:
        return "VTYPE_UI8";
    case VTYPE_INT:
        return "VTYPE_INT";
    case VTYPE_UINT:
        return "VTYPE_UINT";
    case VTYPE_HRESULT:
        return "VTYPE_HRESULT";
    case VTYPE_PWSTR:
        return "VTYPE_PWSTR";
    case VTYPE_BLOB:
        return "VTYPE_BLOB";
    case VTYPE_CLSID:
        return "VTYPE_CLSID";
    case VTYPE_STR_BLOB:
        return "VTYPE_STR_BLOB";
    case VTYPE_VECTOR:
        return "VTYPE_VECTOR";
    case VTYPE_ARRAY:
        return "VTYPE_ARRAY";
    case VTYPE_BYREF:
        return "VTYPE_BYREF";
    case VTYPE_RESERVED:
        return "VTYPE_RESERVED";
    case VTYPE_ILLEGAL:
        return "VTYPE_ILLEGAL";
    default:
        return "unknown";
    }
}

// --- variant ---------------------------------------------------------------

variant variant::empty() {
    return variant();
}

variant variant::boolean(bool value) {
    variant v;
    v.vt_ = VTYPE_BOOL;
    v.bool_ = value;
    return v;
}

variant variant::integer(std::int32_t value) {
    variant v;
    v.vt_ = VTYPE_I4;
    v.int_ = value;
    return v;
}

variant variant::real(double value) {
    variant v;
    v.vt_ = VTYPE_R8;
    v.double_ = value;
    return v;
}

variant variant::string(std::string_view utf8) {
    variant v;
    v.vt_ = VTYPE_PWSTR;
    v.string_ = std::string(utf8);
    return v;
}

// Sets the tag and nothing else. For tags without a payload here, to_tvariant then sends the tag
// over a zeroed body, which is a way to offer the add-in a type it may not expect.
variant variant::of_type(TYPEVAR vt) {
    variant v;
    v.vt_ = vt;
    return v;
}

// The accessors are strict and convert nothing: a VTYPE_I4 read through as_double throws
// std::logic_error, so a test notices when the add-in answers with another numeric type.
bool variant::as_bool() const {
    if (vt_ != VTYPE_BOOL)
        wrong_type(*this, "VTYPE_BOOL");
    return bool_;
}

std::int32_t variant::as_int() const {
    if (vt_ != VTYPE_I4)
        wrong_type(*this, "VTYPE_I4");
    return int_;
}

double variant::as_double() const {
    if (vt_ != VTYPE_R8)
        wrong_type(*this, "VTYPE_R8");
    return double_;
}

const std::string& variant::as_string() const {
    if (vt_ != VTYPE_PWSTR)
        wrong_type(*this, "VTYPE_PWSTR");
    return string_;
}

std::string variant::describe() const {
    std::ostringstream out;
    out << type_name(vt_);
    switch (vt_) {
    case VTYPE_BOOL:
        out << (bool_ ? " true" : " false");
        break;
    case VTYPE_I4:
        out << ' ' << int_;
        break;
    case VTYPE_R8:
        out << ' ' << double_;
        break;
    case VTYPE_PWSTR:
        out << ' ' << quote(string_);
        break;
    default:
        break;
    }
    return out.str();
}

// Types must match before values are compared, so integer 1 and real 1.0 differ. Tags without a
// payload here are equal by tag alone, and a real NaN is unequal even to itself.
bool variant::operator==(const variant& other) const {
    if (vt_ != other.vt_)
        return false;
    switch (vt_) {
    case VTYPE_BOOL:
        return bool_ == other.bool_;
    case VTYPE_I4:
        return int_ == other.int_;
    case VTYPE_R8:
        return double_ == other.double_;
    case VTYPE_PWSTR:
        return string_ == other.string_;
    default:
        return true;
    }
}

// For a string, target borrows the characters in storage, so storage must stay alive and unchanged
// for as long as target is in use. The other types leave storage alone.
void variant::to_tvariant(tVariant& target, std::u16string& storage) const {
    // Clears the whole union first, so that the bytes a case does not set reach the add-in as
    // zeros and not as leftovers.
    std::memset(&target, 0, sizeof target);
    target.vt = vt_;
    switch (vt_) {
    case VTYPE_BOOL:
        target.bVal = bool_;
        break;
    case VTYPE_I4:
        target.lVal = int_;
        break;
    case VTYPE_R8:
        target.dblVal = double_;
        break;
    case VTYPE_PWSTR:
        // Fill storage before taking its address, since the assignment may replace its buffer.
        // wstrLen counts UTF-16 units without the terminator: "é" is two bytes in string_ but
        // gives wstrLen 1. An empty string still gets a non-null pointer to a zero.
        storage = utf16(string_);
        target.pwstrVal = reinterpret_cast<WCHAR_T*>(storage.data());
        target.wstrLen = static_cast<std::uint32_t>(storage.size());
        break;
    default:
        break;
    }
}

// Copies the value out and frees nothing; releasing a buffer that came from the add-in is left to
// take_variant. The text length comes from wstrLen and not from a terminator, and a null pointer
// gives an empty string.
variant variant::from_tvariant(const tVariant& source) {
    variant v;
    v.vt_ = source.vt;
    switch (source.vt) {
    case VTYPE_BOOL:
        v.bool_ = read_bool(source);
        break;
    case VTYPE_I4:
        v.int_ = source.lVal;
        break;
    case VTYPE_R8:
        v.double_ = source.dblVal;
        break;
    case VTYPE_PWSTR:
        if (source.pwstrVal != nullptr)
            v.string_ =
                utf8(std::u16string_view(reinterpret_cast<const char16_t*>(source.pwstrVal), source.wstrLen));
        break;
    default:
        break;
    }
    return v;
}

std::ostream& operator<<(std::ostream& out, const variant& value) {
    return out << value.describe();
}

// --- connection and memory -------------------------------------------------

bool connection::AddError(unsigned short code, const WCHAR_T* source, const WCHAR_T* descr, long scode) {
    errors.push_back(error_report{code, utf8(source), utf8(descr), scode});
    return true;
}

// Releases the blocks the add-in never gave back, so a leak in the add-in does not outlive the
// manager.
memory_manager::~memory_manager() {
    for (auto& [block, size] : blocks_)
        std::free(const_cast<void*>(block));
}

// Keeps the size of each block, so that ownership and buffer length can be checked later. Every
// request is logged first, refused ones included.
bool memory_manager::AllocMemory(void** memory, unsigned long count_bytes) {
    requests.push_back(count_bytes);
    if (memory == nullptr)
        return false;
    // Counts down the allocations still allowed. With refuse_after at 2, two requests pass this
    // check and the third and later ones fail, which exercises the add-in's out-of-memory paths.
    if (refuse_after) {
        if (*refuse_after == 0)
            return false;
        --*refuse_after;
    }
    // A zero-byte request still gets a real, distinct block, because malloc(0) may return null and
    // that would look like a failure. The recorded size stays 0.
    void* block = std::malloc(count_bytes == 0 ? 1 : count_bytes);
    if (block == nullptr)
        return false;
    blocks_[block] = count_bytes;
    *memory = block;
    return true;
}

// Frees just the blocks found in the table. A foreign pointer, or one already freed, is counted in
// bad_frees and left untouched, so the mistake can be reported without corrupting the heap. After
// a real free the caller's pointer is set to null.
void memory_manager::FreeMemory(void** memory) {
    if (memory == nullptr || *memory == nullptr)
        return;
    auto it = blocks_.find(*memory);
    if (it == blocks_.end()) {
        ++bad_frees;
        return;
    }
    std::free(*memory);
    blocks_.erase(it);
    *memory = nullptr;
}

// A result of 0 means either an unknown block or one requested with zero bytes, so it cannot
// settle ownership by itself.
std::size_t memory_manager::size_of(const void* block) const {
    auto it = blocks_.find(block);
    return it == blocks_.end() ? 0 : it->second;
}

// --- the platform's objects as tables --------------------------------------

namespace {

using connection_object = slots::table_object<connection>;
using memory_object = slots::table_object<memory_manager>;

// The platform's objects belong to the platform; their destructor slots are
// there for the layout and destroy nothing.
#if defined(_WIN32)
void* scalar_deleting(void* self, unsigned) {
    return self;
}
#else
void destructor(void*) {}
#endif

// The table as the platform's compiler emits it. Under the Itanium ABI the
// table pointer points past two words, the offset to the object's top and
// the type information, which the add-in's runtime may read (dynamic casts,
// the sanitizers' type checks).
#if defined(_WIN32)
constexpr std::size_t prefix_words = 0;
#else
// The methods start after these words plus the destructor slots. make_table fills them, and the
// table functions below step over them when they return the address.
constexpr std::size_t prefix_words = 2;
#endif

template <std::size_t N>
using table_words = std::array<const void*, prefix_words + slots::destructor_slots + N>;

// Lays out prefix, destructor slots and methods in one array. The methods must come in the order
// in which the interface declares them, because the add-in calls by position; a swapped pair would
// still compile and call the wrong function.
template <std::size_t N>
table_words<N> make_table(const std::type_info& type, const std::array<const void*, N>& methods) {
    table_words<N> table{};
#if defined(_WIN32)
    (void)type;
    table[0] = reinterpret_cast<const void*>(&scalar_deleting);
#else
    table[0] = nullptr; // offset to top
    table[1] = &type;
    table[2] = table[3] = reinterpret_cast<const void*>(&destructor);
#endif
    for (std::size_t i = 0; i < N; ++i)
        table[prefix_words + slots::destructor_slots + i] = methods[i];
    return table;
}

template <class F>
const void* entry(F* function) {
    return reinterpret_cast<const void*>(function);
}

// These free functions stand in for virtual methods: the first parameter takes the place of this,
// and owner leads from the table object to the C++ object that does the work. Their parameters
// must match the interface's signatures exactly, as entry erases the type.
bool alloc_memory(memory_object* self, void** memory, unsigned long count_bytes) {
    return self->owner->AllocMemory(memory, count_bytes);
}
void free_memory(memory_object* self, void** memory) {
    self->owner->FreeMemory(memory);
}

bool add_error(connection_object* self, unsigned short code, const WCHAR_T* source, const WCHAR_T* descr,
               long scode) {
    return self->owner->AddError(code, source, descr, scode);
}
bool read(connection_object* self, WCHAR_T* name, tVariant* value, long* error, WCHAR_T** descr) {
    return self->owner->Read(name, value, error, descr);
}
bool write(connection_object* self, WCHAR_T* name, tVariant* value) {
    return self->owner->Write(name, value);
}
bool register_profile_as(connection_object* self, WCHAR_T* name) {
    return self->owner->RegisterProfileAs(name);
}
bool set_event_buffer_depth(connection_object* self, long depth) {
    return self->owner->SetEventBufferDepth(depth);
}
long get_event_buffer_depth(connection_object* self) {
    return self->owner->GetEventBufferDepth();
}
bool external_event(connection_object* self, WCHAR_T* source, WCHAR_T* message, WCHAR_T* data) {
    return self->owner->ExternalEvent(source, message, data);
}
void clean_event_buffer(connection_object* self) {
    self->owner->CleanEventBuffer();
}
bool set_status_line(connection_object* self, WCHAR_T* line) {
    return self->owner->SetStatusLine(line);
}
void reset_status_line(connection_object* self) {
    self->owner->ResetStatusLine();
}

// Built once and shared by all hosts. It is static because the table objects, and so the add-in,
// keep pointing into it after the function returns.
const void* const* memory_table() {
    static const auto table =
        make_table<2>(typeid(IMemoryManager), {entry(&alloc_memory), entry(&free_memory)});
    return table.data() + prefix_words;
}

const void* const* connection_table() {
    static const auto table = make_table<10>(
        typeid(IAddInDefBase),
        {entry(&add_error), entry(&read), entry(&write), entry(&register_profile_as),
         entry(&set_event_buffer_depth), entry(&get_event_buffer_depth), entry(&external_event),
         entry(&clean_event_buffer), entry(&set_status_line), entry(&reset_status_line)});
    return table.data() + prefix_words;
}

} // namespace

// --- component_host ------------------------------------------------------

component_host::component_host(IComponentBase* object, destroyer destroy)
    : object_(object), destroy_(std::move(destroy)), connection_slots_{connection_table(), &connection_},
      memory_slots_{memory_table(), &memory_} {
    if (object_ == nullptr)
        throw std::invalid_argument("component_host: no object");
}

// Sends Done unless done() already did, even when start() failed or was not called. The object is
// destroyed in the body, while connection_ and memory_ still exist, so the add-in can free memory
// or report errors during its shutdown.
component_host::~component_host() {
    if (!done_)
        slots::call<void>(init_done(), slots::Done);
    if (destroy_)
        destroy_(object_);
}

// Init goes first; if the add-in refuses it, the memory manager is not passed at all.
bool component_host::start() {
    return init() && set_mem_manager();
}
bool component_host::init() {
    return slots::call<bool, void*>(init_done(), slots::Init, &connection_slots_);
}
bool component_host::set_mem_manager() {
    return slots::call<bool, void*>(init_done(), slots::setMemManager, &memory_slots_);
}
long component_host::info() {
    return slots::call<long>(init_done(), slots::GetInfo);
}

// The flag keeps the destructor from sending Done a second time.
void component_host::done() {
    slots::call<void>(init_done(), slots::Done);
    done_ = true;
}

void component_host::set_locale(std::string_view name) {
    // The converted name has to be a local variable, as the add-in receives a bare pointer that
    // must stay valid through the call. The Find calls below do the same.
    std::u16string text = utf16(name);
    slots::call<void, const WCHAR_T*>(locale(), slots::SetLocale,
                                      reinterpret_cast<const WCHAR_T*>(text.c_str()));
}

// Takes over a string returned by the add-in: decodes it, then frees it through the memory
// manager. Null gives nullopt. Text from elsewhere is still returned, but noted as a fault and not
// freed, since its owner is unknown.
std::optional<std::string> component_host::take_string(const WCHAR_T* text) {
    if (text == nullptr)
        return std::nullopt;
    if (!memory_.owns(text)) {
        faults_.push_back("string not from the memory manager: " + utf8(text));
        return utf8(text);
    }
    std::size_t units = memory_.size_of(text) / sizeof(WCHAR_T);
    std::size_t n = 0;
    // The scan is bounded by the block's recorded size and not by trust in a terminator. An 8-byte
    // block has 4 units: "abc" with its zero stops at 3, while "abcd" runs to 4 and is noted as a
    // fault.
    while (n < units && text[n] != 0)
        ++n;
    if (n == units)
        faults_.push_back("string without terminator in its buffer");
    std::string result = utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
    void* block = const_cast<WCHAR_T*>(text);
    memory_.FreeMemory(&block);
    return result;
}

// Decodes first, because the string's buffer is freed further down. Values other than strings have
// nothing to release and are just copied.
variant component_host::take_variant(tVariant& value) {
    variant result = variant::from_tvariant(value);
    if (value.vt == VTYPE_PWSTR && value.pwstrVal != nullptr) {
        if (!memory_.owns(value.pwstrVal)) {
            faults_.push_back("VTYPE_PWSTR not from the memory manager: " + result.describe());
        } else {
            std::size_t bytes = memory_.size_of(value.pwstrVal);
            // Room for the text and its terminator: wstrLen 3 needs 8 bytes. The cast comes before
            // the addition, so that where size_t is 64 bits the largest wstrLen does not wrap
            // round to 0.
            std::size_t need = (static_cast<std::size_t>(value.wstrLen) + 1) * sizeof(WCHAR_T);
            // Size before terminator: looking at the unit at wstrLen is allowed only once the
            // buffer is known to reach that far.
            if (bytes < need)
                faults_.push_back("VTYPE_PWSTR buffer of " + std::to_string(bytes) + " bytes for wstrLen " +
                                  std::to_string(value.wstrLen));
            else if (value.pwstrVal[value.wstrLen] != 0)
                faults_.push_back("VTYPE_PWSTR without terminator at wstrLen: " + result.describe());
            void* block = value.pwstrVal;
            memory_.FreeMemory(&block);
        }
        // Clears the pointer whether or not the block was freed, so the caller's tVariant no
        // longer refers to it.
        value.pwstrVal = nullptr;
    } else if (value.vt == VTYPE_PWSTR && value.wstrLen != 0) {
        faults_.push_back("VTYPE_PWSTR null with wstrLen " + std::to_string(value.wstrLen));
    }
    return result;
}

// Returns nullopt both when the add-in refuses and when it claims success but gives no name; the
// second case also leaves a fault.
std::optional<std::string> component_host::register_extension() {
    WCHAR_T* name = nullptr;
    if (!slots::call<bool, WCHAR_T**>(language(), slots::RegisterExtensionAs, &name))
        return std::nullopt;
    auto text = take_string(name);
    if (!text)
        faults_.push_back("RegisterExtensionAs returned true with no name");
    return text;
}

long component_host::n_props() {
    return slots::call<long>(language(), slots::GetNProps);
}

long component_host::find_prop(std::string_view name) {
    std::u16string text = utf16(name);
    return slots::call<long, const WCHAR_T*>(language(), slots::FindProp,
                                             reinterpret_cast<const WCHAR_T*>(text.c_str()));
}

std::optional<std::string> component_host::prop_name(long position, long alias) {
    return take_string(
        slots::call<const WCHAR_T*, long, long>(language(), slots::GetPropName, position, alias));
}

std::pair<bool, variant> component_host::prop_val(long position) {
    // Zeroed, so that an add-in which writes nothing leaves a defined empty value and not stack
    // bytes.
    tVariant value;
    std::memset(&value, 0, sizeof value);
    bool ok = slots::call<bool, long, tVariant*>(language(), slots::GetPropVal, position, &value);
    // The variant is taken even when the call failed, so a string the add-in left behind is still
    // checked and freed.
    return {ok, take_variant(value)};
}

// The characters belong to storage and vanish on return, so the add-in can use them during the
// call but has to copy what it wants to keep.
bool component_host::set_prop_val(long position, const variant& value) {
    tVariant raw;
    std::u16string storage;
    value.to_tvariant(raw, storage);
    return slots::call<bool, long, tVariant*>(language(), slots::SetPropVal, position, &raw);
}

bool component_host::is_prop_readable(long position) {
    return slots::call<bool, long>(language(), slots::IsPropReadable, position);
}
bool component_host::is_prop_writable(long position) {
    return slots::call<bool, long>(language(), slots::IsPropWritable, position);
}
long component_host::n_methods() {
    return slots::call<long>(language(), slots::GetNMethods);
}

long component_host::find_method(std::string_view name) {
    std::u16string text = utf16(name);
    return slots::call<long, const WCHAR_T*>(language(), slots::FindMethod,
                                             reinterpret_cast<const WCHAR_T*>(text.c_str()));
}

std::optional<std::string> component_host::method_name(long position, long alias) {
    return take_string(
        slots::call<const WCHAR_T*, long, long>(language(), slots::GetMethodName, position, alias));
}

long component_host::n_params(long position) {
    return slots::call<long, long>(language(), slots::GetNParams, position);
}

std::pair<bool, variant> component_host::param_def_value(long position, long index) {
    tVariant value;
    std::memset(&value, 0, sizeof value);
    bool ok = slots::call<bool, long, long, tVariant*>(language(), slots::GetParamDefValue, position, index,
                                                       &value);
    return {ok, take_variant(value)};
}

bool component_host::has_ret_val(long position) {
    return slots::call<bool, long>(language(), slots::HasRetVal, position);
}

// Common path of both call kinds. The arguments are read back afterwards, so out.args shows what
// the add-in changed in them; for a procedure, out.value comes from the zeroed result.
call_result component_host::call_raw(bool function, long position, const std::vector<variant>& args) {
    std::vector<tVariant> raw(args.size());
    // Sized once and never resized: raw points into these strings, and a short string may keep its
    // characters inside the string object, so moving the elements would leave dangling pointers.
    std::vector<std::u16string> storage(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        args[i].to_tvariant(raw[i], storage[i]);
    tVariant result;
    std::memset(&result, 0, sizeof result);
    // With no arguments the add-in gets a null array and a count of 0.
    tVariant* array = raw.empty() ? nullptr : raw.data();
    long count = static_cast<long>(raw.size());

    call_result out;
    out.position = position;
    out.returned =
        function
            ? slots::call<bool, long, tVariant*, tVariant*, long>(language(), slots::CallAsFunc, position,
                                                                  &result, array, count)
            : slots::call<bool, long, tVariant*, long>(language(), slots::CallAsProc, position, array, count);
    out.value = take_variant(result);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A string argument that still points at the host's storage was not replaced, so it is
        // decoded without being freed; an in-place edit shows up all the same. A new pointer must
        // come from the memory manager and goes through take_variant, as do arguments of other
        // types.
        bool untouched =
            raw[i].vt == VTYPE_PWSTR && raw[i].pwstrVal == reinterpret_cast<WCHAR_T*>(storage[i].data());
        if (untouched)
            out.args.push_back(variant::from_tvariant(raw[i]));
        else
            out.args.push_back(take_variant(raw[i]));
    }
    return out;
}

call_result component_host::call_as_func(long position, const std::vector<variant>& args) {
    return call_raw(true, position, args);
}

call_result component_host::call_as_proc(long position, const std::vector<variant>& args) {
    return call_raw(false, position, args);
}

// An unknown name is not an exception: the negative position and the arguments come back
// unchanged, and no method is called. Check position to tell this from a method that returned
// false.
call_result component_host::call(std::string_view name, const std::vector<variant>& args) {
    long position = find_method(name);
    if (position < 0) {
        call_result missing;
        missing.position = position;
        missing.args = args;
        return missing;
    }
    return call_as_func(position, args);
}

call_result component_host::call_proc(std::string_view name, const std::vector<variant>& args) {
    long position = find_method(name);
    if (position < 0) {
        call_result missing;
        missing.position = position;
        missing.args = args;
        return missing;
    }
    return call_as_proc(position, args);
}

// --- addin_library ---------------------------------------------------------

std::string addin_library::default_path() {
    const char* path = std::getenv("OSTREL_ADDIN");
    if (path == nullptr || *path == '\0')
        throw std::runtime_error("OSTREL_ADDIN is not set: give the add-in's path");
    return path;
}

addin_library::addin_library(const std::string& path) : path_(path.empty() ? default_path() : path) {
    std::string error;
    handle_ = portable::open_library(path_, error);
    if (handle_ == nullptr)
        throw std::runtime_error("loading " + path_ + ": " + error);
    get_class_names_ = reinterpret_cast<get_class_names_fn>(portable::find_symbol(handle_, "GetClassNames"));
    get_class_object_ =
        reinterpret_cast<get_class_object_fn>(portable::find_symbol(handle_, "GetClassObject"));
    destroy_object_ = reinterpret_cast<destroy_object_fn>(portable::find_symbol(handle_, "DestroyObject"));
    if (!get_class_names_ || !get_class_object_ || !destroy_object_) {
        // Closed by hand, because the destructor does not run when a constructor throws.
        portable::close_library(handle_);
        throw std::runtime_error("the add-in lacks one of its three exports: " + path_);
    }
}

addin_library::~addin_library() {
    portable::close_library(handle_);
}

// With start false the caller gets an object that has seen neither Init nor setMemManager, and can
// test those steps one by one.
std::unique_ptr<component_host> addin_library::create(std::string_view class_name, bool start) const {
    std::u16string name = utf16(class_name);
    IComponentBase* object = nullptr;
    if (GetClassObject(reinterpret_cast<const WCHAR_T*>(name.c_str()), &object) == 0 || object == nullptr)
        throw std::runtime_error("GetClassObject refused " + std::string(class_name));
    // The deleter keeps a pointer to this library, so the library must outlive the host. If
    // start() fails below, unwinding destroys the host, which sends Done and then destroys the
    // object.
    auto host = std::make_unique<component_host>(object, [this](IComponentBase* p) { DestroyObject(&p); });
    if (start && !host->start())
        throw std::runtime_error("Init / setMemManager refused");
    return host;
}

namespace {
IComponentBase* create_object(addin_library& library) {
    std::u16string name = utf16("AddIn.KolvatOstrel");
    IComponentBase* object = nullptr;
    if (library.GetClassObject(reinterpret_cast<const WCHAR_T*>(name.c_str()), &object) == 0 ||
        object == nullptr)
        throw std::runtime_error("GetClassObject refused AddIn.KolvatOstrel");
    return object;
}
} // namespace

// Library and object in one. The library has to be loaded before the object is made and unloaded
// after it is destroyed, so library_holder must stay ahead of component_host among the base
// classes. If the start is refused, the throw unwinds both bases in reverse order.
host_harness::host_harness(const std::string& path, bool start)
    : detail::library_holder(path),
      component_host(create_object(static_cast<detail::library_holder&>(*this).library),
                     [lib = &static_cast<detail::library_holder&>(*this).library](IComponentBase* p) {
                         lib->DestroyObject(&p);
                     }) {
    if (start && !component_host::start())
        throw std::runtime_error("Init / setMemManager refused");
}

// --- log files -------------------------------------------------------------

std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> files;
    for (int n = 0;; ++n) {
#if defined(_WIN32)
        (void)dir;
        std::string path = "c:/logs/ostrel_" + std::to_string(n) + ".log";
#else
        std::string path = dir + "/c:/logs/ostrel_" + std::to_string(n) + ".log";
#endif
        if (!std::filesystem::exists(path))
            break;
        files.push_back(path);
    }
    return files;
}

// Binary mode keeps the line endings as written; read_log strips the carriage return itself. A
// file that cannot be opened reads as empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {
// "2026-12-18, 08:47:33.123456 <level> message"
bool starts_record(const std::string& line) {
    // A 'd' stands for any digit and other characters match themselves. The pattern is 29
    // characters long; sizeof also counts the terminating zero, hence the - 1 and the i + 1 in the
    // checks.
    static const char pattern[] = "dddd-dd-dd, dd:dd:dd.dddddd <";
    if (line.size() < sizeof pattern - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof pattern; ++i) {
        char p = pattern[i], c = line[i];
        if (p == 'd' ? (c < '0' || c > '9') : c != p)
            return false;
    }
    // The level must also be closed by "> " after the prefix. read_log relies on this and does not
    // check its own search for npos.
    return line.find("> ", sizeof pattern - 1) != std::string::npos;
}
} // namespace

// Joins the files into one list in the order of their numbers. A line that does not start a record
// is added to the message before it, even across a file boundary; such lines before the first
// record are dropped.
std::vector<log_record> read_log(const std::string& dir) {
    std::vector<log_record> records;
    for (const auto& file : log_files(dir)) {
        std::istringstream in(read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (starts_record(line)) {
                log_record r;
                r.time = line.substr(0, 27);
                // In "2026-12-18, 08:47:33.123456 <info> ready" the time fills positions 0 to 26,
                // the level starts at 29, close is 33 and the message starts at 35.
                std::size_t close = line.find("> ", 29);
                r.level = line.substr(29, close - 29);
                r.message = line.substr(close + 2);
                records.push_back(std::move(r));
            } else if (!records.empty()) {
                records.back().message += "\n" + line;
            }
        }
    }
    return records;
}

// Looks for text anywhere inside a message, unlike log_count, which compares whole messages.
bool log_contains(const std::vector<log_record>& records, std::string_view text) {
    for (const auto& r : records)
        if (r.message.find(text) != std::string::npos)
            return true;
    return false;
}

// Counts exact matches of the whole message; a record with continuation lines matches only if text
// includes them.
std::size_t log_count(const std::vector<log_record>& records, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : records)
        if (r.message == text)
            ++n;
    return n;
}

// --- log_capture -----------------------------------------------------------

struct log_capture::state {
    mutable std::mutex lock;
    std::vector<log_record> records;
    boost::shared_ptr<boost::log::sinks::sink> sink;
};

namespace {

// Indexed by the number behind severity_level, so the order of names must follow that enumeration.
// Out of range gives null, and the capture then stores the number itself.
const char* level_name(int level) {
    static const char* const names[] = {"trace", "debug", "info", "warning", "error"};
    return level >= 0 && level < 5 ? names[level] : nullptr;
}

class capture_backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    explicit capture_backend(std::weak_ptr<void> owner, std::vector<log_record>* records, std::mutex* lock)
        : owner_(std::move(owner)), records_(records), lock_(lock) {}

    void consume(const boost::log::record_view& rec) {
        // Holds the state for the length of the call, which keeps the raw pointers records_ and
        // lock_ valid even if the log_capture is destroyed meanwhile on another thread. Records
        // that arrive after that are dropped.
        auto alive = owner_.lock();
        if (!alive)
            return;
        log_record r;
        if (auto level = boost::log::extract<severity_level>("Severity", rec)) {
            int value = static_cast<int>(*level);
            const char* name = level_name(value);
            r.level = name ? name : std::to_string(value);
        }
        // The message may be wide or narrow, so both types are tried; if neither fits, the message
        // stays empty.
        if (auto wide = boost::log::extract<std::wstring>("Message", rec))
            r.message = wide_utf8(*wide);
        else if (auto narrow = boost::log::extract<std::string>("Message", rec))
            r.message = *narrow;
        // The frontend already serialises calls to consume, but records() and clear() come from
        // other threads and need this lock. It is taken once the record is complete, to keep it
        // short.
        std::lock_guard<std::mutex> guard(*lock_);
        records_->push_back(std::move(r));
    }

private:
    // Weak on purpose: the state owns the sink and the sink owns this backend, so a strong pointer
    // here would form a cycle and nothing would be released.
    std::weak_ptr<void> owner_;
    std::vector<log_record>* records_;
    std::mutex* lock_;
};

} // namespace

log_capture::log_capture() : state_(std::make_shared<state>()) {
    auto backend =
        boost::make_shared<capture_backend>(std::weak_ptr<void>(state_), &state_->records, &state_->lock);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<capture_backend>>(backend);
    state_->sink = sink;
    // The core is shared by the process and no filter is set here, so the capture also receives
    // records logged by other threads while it exists.
    boost::log::core::get()->add_sink(sink);
}

log_capture::~log_capture() {
    boost::log::core::get()->remove_sink(state_->sink);
}

// Returns a copy made under the lock, so contains and count work on a snapshot while logging goes
// on.
std::vector<log_record> log_capture::records() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->records;
}

bool log_capture::contains(std::string_view text) const {
    return log_contains(records(), text);
}
std::size_t log_capture::count(std::string_view text) const {
    return log_count(records(), text);
}

void log_capture::clear() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->records.clear();
}

// --- temp_cwd --------------------------------------------------------------

temp_cwd::temp_cwd() {
    previous_ = std::filesystem::current_path().string();
    path_ = portable::make_temp_dir(previous_, "tmp-");
    std::filesystem::current_path(path_);
}

temp_cwd::~temp_cwd() {
    std::error_code ignored;
    // Leaves the directory before deleting it, since Windows refuses to remove a current
    // directory. The error code overloads keep a failed cleanup from throwing out of a destructor.
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace ostrel::host
