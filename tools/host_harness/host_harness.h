// A stand-in for the 1C:Enterprise host. It loads the add-in the way the
// platform does (dlopen or LoadLibrary, GetClassNames, GetClassObject, Init,
// setMemManager), calls the component only through its vtable slots as the
// platform's compiler numbers them (slots.h), plays the platform's connection
// and memory manager, builds and reads tVariant values (UTF-8 on the test
// side, UTF-16 on the add-in side) and drives every component operation.
//
//     ostrel::host::temp_cwd dir;       // before the library: its log goes here
//     ostrel::host::host_harness h;     // loads $OSTREL_ADDIN, one started component
//     auto r = h.call(u8"СформироватьЧек", {variant::string("1"), variant::boolean(false),
//                                            variant::string(xml), variant::empty()});
//     EXPECT_TRUE(r.returned);          // what CallAsFunc returned
//     EXPECT_TRUE(r.boolean());         // the method's result
//     r.out(3);                         // out-parameter 3 as UTF-8
//     h.connection().errors;            // every AddError call
//     EXPECT_EQ(h.memory().live(), 0u); // nothing left in 1C memory
//     EXPECT_TRUE(h.faults().empty());  // strings the add-in handed over were sound
//     h.log();                          // the records of c:/logs/ostrel_N.log (in cwd off Windows)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/native_api.h"
#include "tools/host_harness/slots.h"

namespace ostrel::host {

// The harness's own UTF-8 <-> UTF-16 codec, independent of the add-in's.
// Invalid input (bad UTF-8, unpaired surrogates) becomes U+FFFD.
std::u16string utf16(std::string_view utf8);
std::string utf8(std::u16string_view utf16);
std::string utf8(const WCHAR_T* text); // zero-terminated; null gives ""

// The platform's name of a type code ("VTYPE_BOOL"), "unknown" for others.
const char* type_name(TYPEVAR vt);

// A value as 1C builds it for an argument or reads it back from a tVariant.
class variant {
public:
    variant() = default; // VTYPE_EMPTY
    static variant empty();
    static variant boolean(bool value);
    static variant integer(std::int32_t value);
    static variant real(double value);
    static variant string(std::string_view utf8);
    // Any type code with a zeroed payload, for type checks (VTYPE_R4, VTYPE_NULL...).
    static variant of_type(TYPEVAR vt);

    TYPEVAR vt() const { return vt_; }
    bool is_empty() const { return vt_ == VTYPE_EMPTY; }
    // Each throws std::logic_error when the value holds another type.
    bool as_bool() const;
    std::int32_t as_int() const;
    double as_double() const;
    const std::string& as_string() const; // VTYPE_PWSTR as UTF-8

    // "VTYPE_BOOL true", "VTYPE_PWSTR \"text\"", ...
    std::string describe() const;

    bool operator==(const variant& other) const;
    bool operator!=(const variant& other) const { return !(*this == other); }

    // Fills a zeroed tVariant; a string points into storage, which must
    // outlive the call (1C owns its argument strings).
    void to_tvariant(tVariant& target, std::u16string& storage) const;
    // Reads what the add-in left; a string is copied out.
    static variant from_tvariant(const tVariant& source);

private:
    TYPEVAR vt_ = VTYPE_EMPTY;
    bool bool_ = false;
    std::int32_t int_ = 0;
    double double_ = 0.0;
    std::string string_;
};

std::ostream& operator<<(std::ostream& out, const variant& value);

// One AddError call, texts as UTF-8.
struct error_report {
    unsigned short code = 0;
    std::string source;
    std::string description;
    long scode = 0;
};

// The platform's connection object: records every AddError.
class connection : public IAddInDefBase {
public:
    std::vector<error_report> errors;

    bool ADDIN_API AddError(unsigned short code, const WCHAR_T* source, const WCHAR_T* descr,
                            long scode) override;
    bool ADDIN_API Read(WCHAR_T*, tVariant*, long*, WCHAR_T**) override { return false; }
    bool ADDIN_API Write(WCHAR_T*, tVariant*) override { return false; }
    bool ADDIN_API RegisterProfileAs(WCHAR_T*) override { return false; }
    bool ADDIN_API SetEventBufferDepth(long) override { return false; }
    long ADDIN_API GetEventBufferDepth() override { return 0; }
    bool ADDIN_API ExternalEvent(WCHAR_T*, WCHAR_T*, WCHAR_T*) override { return false; }
    void ADDIN_API CleanEventBuffer() override {}
    bool ADDIN_API SetStatusLine(WCHAR_T*) override { return false; }
    void ADDIN_API ResetStatusLine() override {}
};

// The platform's memory manager: tracks each allocation and its size; frees
// what is left when it goes away.
class memory_manager : public IMemoryManager {
public:
    memory_manager() = default;
    memory_manager(const memory_manager&) = delete;
    memory_manager& operator=(const memory_manager&) = delete;
    ~memory_manager() override;

    bool ADDIN_API AllocMemory(void** memory, unsigned long count_bytes) override;
    void ADDIN_API FreeMemory(void** memory) override;

    // Every size asked for, in order (refused requests included).
    std::vector<unsigned long> requests;
    // When set, this many more allocations succeed, then every one is refused.
    std::optional<std::size_t> refuse_after;
    // Frees of pointers that are not live (double frees, foreign pointers).
    std::size_t bad_frees = 0;

    std::size_t live() const { return blocks_.size(); }
    bool owns(const void* block) const { return blocks_.count(block) != 0; }
    std::size_t size_of(const void* block) const; // 0 when not live

private:
    std::map<const void*, std::size_t> blocks_;
};

// The outcome of one CallAsFunc / CallAsProc.
struct call_result {
    long position = -1;        // what FindMethod answered (or the position given)
    bool returned = false;     // what CallAsFunc / CallAsProc returned
    variant value;             // the result tVariant as the add-in left it
    std::vector<variant> args; // the arguments after the call, out-parameters filled in

    bool found() const { return position >= 0; }
    bool boolean() const { return value.as_bool(); }
    std::int32_t integer() const { return value.as_int(); }
    const std::string& out(std::size_t index) const { return args.at(index).as_string(); }
};

// One component object as 1C holds it, with its own connection and memory
// manager. Works on an object from the loaded library or on one built in the
// test process.
class component_host {
public:
    using destroyer = std::function<void(IComponentBase*)>;

    // Takes the object; destroy runs at the end (after Done, as 1C does).
    component_host(IComponentBase* object, destroyer destroy);
    component_host(const component_host&) = delete;
    component_host& operator=(const component_host&) = delete;
    virtual ~component_host();

    IComponentBase* object() const { return object_; }
    host::connection& connection() { return connection_; }
    memory_manager& memory() { return memory_; }
    // Protocol faults seen in what the add-in handed over: strings not from the
    // memory manager, missing terminators, buffers smaller than (n+1)*2 bytes.
    const std::vector<std::string>& faults() const { return faults_; }

    // What the platform does after creating the object: Init, then setMemManager.
    bool start();
    bool init();
    bool set_mem_manager();
    long info();
    void done(); // the destructor calls Done unless this ran
    // The destructor destroys the object without Done, as 1C does when a
    // session or the client ends abnormally.
    void skip_done() { done_ = true; }
    void set_locale(std::string_view name);

    std::optional<std::string> register_extension(); // nullopt when refused
    long n_props();
    long find_prop(std::string_view name);
    std::optional<std::string> prop_name(long position, long alias);
    std::pair<bool, variant> prop_val(long position);
    bool set_prop_val(long position, const variant& value);
    bool is_prop_readable(long position);
    bool is_prop_writable(long position);

    long n_methods();
    long find_method(std::string_view name);
    std::optional<std::string> method_name(long position, long alias);
    long n_params(long position);
    std::pair<bool, variant> param_def_value(long position, long index);
    bool has_ret_val(long position);

    // Arguments are passed as an array of tVariant (null when there are none).
    call_result call_as_func(long position, const std::vector<variant>& args = {});
    call_result call_as_proc(long position, const std::vector<variant>& args = {});
    // FindMethod by the Russian name, then CallAsFunc / CallAsProc; a name that
    // is not found gives position -1 and returned false, with nothing called.
    call_result call(std::string_view name, const std::vector<variant>& args = {});
    call_result call_proc(std::string_view name, const std::vector<variant>& args = {});

    // Reads a string the add-in returned in 1C memory (checks it), then frees it.
    std::optional<std::string> take_string(const WCHAR_T* text);
    // Reads a tVariant the add-in filled; a string in 1C memory is checked and freed.
    variant take_variant(tVariant& value);

private:
    call_result call_raw(bool function, long position, const std::vector<variant>& args);
    void* init_done() const { return slots::init_done_part(object_); }
    void* language() const { return slots::language_part(object_); }
    void* locale() const { return slots::locale_part(object_); }

    IComponentBase* object_;
    destroyer destroy_;
    host::connection connection_;
    memory_manager memory_;
    // What the add-in is given: tables built as the platform builds them.
    slots::table_object<host::connection> connection_slots_;
    slots::table_object<memory_manager> memory_slots_;
    std::vector<std::string> faults_;
    bool done_ = false;
};

// The add-in library, loaded as the platform loads it.
class addin_library {
public:
    // An empty path means $OSTREL_ADDIN; throws std::runtime_error when the
    // library or one of its exports cannot be found.
    explicit addin_library(const std::string& path = {});
    addin_library(const addin_library&) = delete;
    addin_library& operator=(const addin_library&) = delete;
    ~addin_library(); // unloads

    static std::string default_path();
    const std::string& path() const { return path_; }

    // The exports, called as they are.
    const WCHAR_T* GetClassNames() const { return get_class_names_(); }
    long GetClassObject(const WCHAR_T* name, IComponentBase** object) const {
        return get_class_object_(name, object);
    }
    long DestroyObject(IComponentBase** object) const { return destroy_object_(object); }

    std::string class_names() const { return utf8(GetClassNames()); }
    // GetClassObject with the name; the host destroys it with DestroyObject.
    // Throws std::runtime_error when GetClassObject answers 0.
    std::unique_ptr<component_host> create(std::string_view class_name = "AddIn.KolvatOstrel",
                                           bool start = true) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    get_class_names_fn get_class_names_ = nullptr;
    get_class_object_fn get_class_object_ = nullptr;
    destroy_object_fn destroy_object_ = nullptr;
};

// One record of the log file.
struct log_record {
    std::string time;    // "2026-12-18, 08:47:33.123456"
    std::string level;   // "trace", "info", ...
    std::string message; // continuation lines joined with "\n"
};

// The log files "c:/logs/ostrel_N.log" under dir (on Windows the absolute
// c:/logs, whatever dir), in order of N (0, 1, ... while they exist).
std::vector<std::string> log_files(const std::string& dir = ".");
std::string read_file(const std::string& path);
// The records of every log file under dir, in order.
std::vector<log_record> read_log(const std::string& dir = ".");
// True when some record's message contains the text.
bool log_contains(const std::vector<log_record>& records, std::string_view text);
// How many records' messages equal the text exactly.
std::size_t log_count(const std::vector<log_record>& records, std::string_view text);

namespace detail {
struct library_holder {
    explicit library_holder(const std::string& path) : library(path) {}
    addin_library library;
};
} // namespace detail

// The usual test set-up: the library from $OSTREL_ADDIN (or the path given)
// and one component object created with "AddIn.KolvatOstrel" and started.
// Every operation of component_host applies to that object.
class host_harness : private detail::library_holder, public component_host {
public:
    explicit host_harness(const std::string& path = {}, bool start = true);

    addin_library& library() { return detail::library_holder::library; }
    // A further object of the same library.
    std::unique_ptr<component_host> create(bool start = true) {
        return library().create("AddIn.KolvatOstrel", start);
    }
    // The log records written so far under the current directory.
    std::vector<log_record> log() const { return read_log("."); }
};

// Records of the process's logging core, kept in memory while it lives (the
// add-in shares the core with the test process). For tests of objects built
// in the test process, which have no file sink.
class log_capture {
public:
    log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    ~log_capture();

    std::vector<log_record> records() const; // time left empty
    bool contains(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    void clear();

private:
    struct state;
    std::shared_ptr<state> state_;
};

// A fresh directory made under the current one, made the
// current directory while this lives; removed at the end.
class temp_cwd {
public:
    temp_cwd();
    temp_cwd(const temp_cwd&) = delete;
    temp_cwd& operator=(const temp_cwd&) = delete;
    ~temp_cwd();

    const std::string& path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};

} // namespace ostrel::host
