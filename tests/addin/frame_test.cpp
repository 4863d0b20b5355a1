// The add-in end to end, loaded as 1C loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "addin/log.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::host::addin_library;
using ostrel::host::host_harness;
using ostrel::host::log_count;
using ostrel::host::read_log;
using ostrel::host::temp_cwd;
using ostrel::host::utf16;
using ostrel::host::variant;

// Where "c:" is an ordinary file name this path is relative, so the log lands inside the temporary
// working directory. That is why each test creates its temp_cwd before it loads the library.
const char* const first_log = "c:/logs/ostrel_0.log";

std::string refusal(int line) {
    return "function: ostrel::component::fatal line: " + std::to_string(line);
}

// Only reinterprets the characters and copies nothing. The string must outlive the pointer, so
// callers keep it in a named variable and never pass a temporary.
const WCHAR_T* platform(const std::u16string& text) {
    return reinterpret_cast<const WCHAR_T*>(text.c_str());
}

// Loading alone must write these records; no exported function is called. The order of the locals
// matters, as the directory has to exist before the load and outlast the library.
TEST(frame, load_writes_the_version_records_first) {
    temp_cwd dir;
    addin_library library;
    const auto records = read_log();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].level, "info");
    EXPECT_EQ(records[0].message, "DllMain version: 1.0.12");
    EXPECT_EQ(records[1].level, "info");
    EXPECT_EQ(records[1].message, "Driver's protocol version: 3.0");

    // The checks above see parsed records. This one reads the raw text to fix the layout itself:
    // comma after the date, six digits of fraction and the level in angle brackets.
    const std::string text = ostrel::host::read_file(first_log);
    const std::regex line(
        R"(^\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}\.\d{6} <info> DllMain version: 1\.0\.12\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST(frame, class_names_and_objects) {
    temp_cwd dir;
    addin_library library;
    const WCHAR_T* names = library.GetClassNames();
    // Two calls must give the same pointer, so the list of names is not built anew for each
    // caller.
    EXPECT_EQ(names, library.GetClassNames());
    EXPECT_EQ(ostrel::host::utf8(names), "AddIn.KolvatOstrel");

    struct row {
        const char* what;
        const WCHAR_T* name;
        bool out;
        const char* record; // error record expected
    };
    const std::u16string lower = utf16("addin.kolvatostrel"), other = utf16("AddIn.Other");
    const row rows[] = {
        {"class name in lower case", platform(lower), true, "exception"},
        {"unknown class", platform(other), true, "exception"},
        {"null out-pointer", names, false, nullptr},
        {"null name", nullptr, true, nullptr},
    };
    for (const auto& r : rows) {
        // An arbitrary non-null address that is never read. A failed call must leave it as it is,
        // and a null would not show whether the call had written one.
        IComponentBase* sentinel = reinterpret_cast<IComponentBase*>(0x1234567);
        IComponentBase* object = sentinel;
        // The log grows across the rows. Its size before the call is the index of the first record
        // that the call adds.
        const auto before = read_log().size();
        EXPECT_EQ(library.GetClassObject(r.name, r.out ? &object : nullptr), 0) << r.what;
        EXPECT_EQ(object, sentinel) << r.what;
        const auto records = read_log();
        ASSERT_GE(records.size(), before + 1) << r.what;
        // The name is logged before it is judged, so this record appears in every row. For the
        // null name utf8 gives an empty text.
        EXPECT_EQ(records[before].message, "function: GetClassObject name: " + ostrel::host::utf8(r.name))
            << r.what;
        // A name that matches no class adds an "exception" record, two in all. A null argument
        // adds nothing beyond the first record.
        EXPECT_EQ(records.size(), before + (r.record ? 2 : 1)) << r.what;
        if (r.record) {
            EXPECT_EQ(records.back().message, r.record) << r.what;
        }
    }
}

// Destroying one object must not disturb the other. The second is handed to a host whose deleter
// calls DestroyObject, so it has to go before the library unloads; locals are destroyed in reverse
// order, which ensures that.
TEST(frame, two_live_objects_and_destroy_twice) {
    temp_cwd dir;
    addin_library library;
    const std::u16string name = utf16("AddIn.KolvatOstrel");
    IComponentBase* first = nullptr;
    IComponentBase* second = nullptr;
    EXPECT_NE(library.GetClassObject(platform(name), &first), 0);
    EXPECT_NE(library.GetClassObject(platform(name), &second), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first, second);

    // DestroyObject clears the pointer it is given, so a copy is needed to present the same
    // address again. The stale address must be answered with "argument not found", while a null
    // pointer, or a pointer to one, is an "argument error".
    IComponentBase* saved = first;
    EXPECT_EQ(library.DestroyObject(&first), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(library.DestroyObject(&saved), -1);
    EXPECT_EQ(read_log().back().message, "argument not found");
    EXPECT_EQ(read_log().back().level, "warning");
    EXPECT_EQ(library.DestroyObject(&first), -1);
    EXPECT_EQ(read_log().back().message, "argument error");
    EXPECT_EQ(library.DestroyObject(nullptr), -1);
    EXPECT_EQ(read_log().back().message, "argument error");

    // The other one still works.
    ostrel::host::component_host host(second,
                                      [&](IComponentBase* p) { EXPECT_EQ(library.DestroyObject(&p), 0); });
    EXPECT_TRUE(host.start());
    EXPECT_EQ(host.find_prop(u8"ОстрелРазрешено"), 0);
}

// 1C may destroy a component through the destructor slot of any of its three
// interface parts; each destroys and frees the whole object.
TEST(frame, destroy_through_each_interface_destructor_slot) {
    temp_cwd dir;
    addin_library library;
    const std::u16string name = utf16("AddIn.KolvatOstrel");
    for (std::size_t part = 0; part < 3; ++part) {
        IComponentBase* object = nullptr;
        ASSERT_NE(library.GetClassObject(platform(name), &object), 0);
        {
            // No deleter is given, because the object is destroyed by hand through the chosen
            // slot. The inner scope ends the host first, so it never holds an object that is
            // already gone.
            ostrel::host::component_host host(object, nullptr);
            ASSERT_TRUE(host.start()) << part;
            EXPECT_EQ(host.find_method(u8"СформироватьЧек"), 14) << part;
            EXPECT_EQ(host.memory().live(), 0u) << part;
        }
        // The object is dead after this call whichever part was used, so the next turn of the loop
        // asks the library for a new one.
        ostrel::host::slots::destroy(ostrel::host::slots::part(object, part));
    }
}

TEST(frame, component_as_1c_sees_it) {
    temp_cwd dir;
    host_harness h;
    EXPECT_EQ(h.info(), 3003);
    EXPECT_EQ(h.register_extension(), "KolvatOstrel");
    EXPECT_EQ(h.n_props(), 1);
    EXPECT_EQ(h.find_prop(u8"ОстрелРазрешено"), 0);
    EXPECT_EQ(h.find_prop("OstrelEnabled"), -1);
    EXPECT_EQ(h.prop_name(0, 0), "OstrelEnabled");
    EXPECT_EQ(h.prop_name(0, 1), u8"ОстрелРазрешено");
    EXPECT_EQ(h.prop_val(0), std::make_pair(true, variant::boolean(true)));
    EXPECT_TRUE(h.set_prop_val(0, variant::boolean(false)));
    // Zero would convert to false, yet it is refused: the variant's type must fit the property,
    // not just its value. The read after it confirms that the earlier false is still there.
    EXPECT_FALSE(h.set_prop_val(0, variant::integer(0)));
    EXPECT_EQ(h.prop_val(0), std::make_pair(true, variant::boolean(false)));

    // The driver's table is indexed by Russian names only.
    EXPECT_EQ(h.find_method(u8"СформироватьЧек"), 14);
    EXPECT_EQ(h.find_method("ProcessCheck"), -1);
    EXPECT_EQ(h.find_method(u8"ПолучитьНомерВерсии"), -1);
    EXPECT_EQ(h.method_name(14, 0), "ProcessCheck");
    // Positions count from 0, so the number of methods is the first one out of range.
    EXPECT_FALSE(h.method_name(h.n_methods(), 0));
    // Every driver method returns a value, so none is a procedure.
    EXPECT_FALSE(h.call_proc(u8"ПолучитьРевизиюИнтерфейса").returned);
    ASSERT_EQ(h.connection().errors.size(), 1u);
    EXPECT_EQ(h.connection().errors[0].description, "check_method_num");

    auto records = h.log();
    // Each mistake made above must leave exactly one record. Number 152 comes from the English
    // property name and 262 from the integer offered to a boolean property.
    EXPECT_EQ(log_count(records, refusal(152)), 1u);
    EXPECT_EQ(log_count(records, refusal(334)), 1u);
    EXPECT_EQ(log_count(records, refusal(347)), 1u);
    EXPECT_EQ(log_count(records, refusal(262)), 1u);
    EXPECT_EQ(log_count(records, refusal(440)), 1u);
    EXPECT_EQ(h.memory().live(), 0u);
    EXPECT_TRUE(h.faults().empty());
}

TEST(frame, log_rotates_at_102400_characters) {
    temp_cwd dir;
    host_harness h;
    const std::string second = "c:/logs/ostrel_1.log";
    // Each call adds a 73-character record, so about 1400 calls fill the file. The bound of 10000
    // ends the loop if rotation never happens, and the ASSERT then reports it.
    for (int i = 0; i < 10000 && !std::filesystem::exists(second); ++i)
        h.info();
    ASSERT_TRUE(std::filesystem::exists(second));
    const auto size = std::filesystem::file_size(first_log);
    const std::string record = "function: ostrel::component::GetInfo";
    // The next line, which went to file 1, would have reached the limit.
    const std::size_t line = std::string("2026-12-18, 09:00:46.340835 <trace> \n").size() + record.size();
    EXPECT_LT(size, 102400u);
    // A record that would bring the file to 102400 goes to the next one instead. With 73
    // characters a line, the finished file must hold from 102327 to 102399.
    EXPECT_GE(size + line, 102400u);
    h.info();
    const auto records = read_log();
    // read_log joins the files in order: the first record still comes from file 0 and the last
    // from file 1.
    EXPECT_EQ(records.front().message, "DllMain version: 1.0.12");
    EXPECT_EQ(records.back().message, record);
    EXPECT_EQ(ostrel::host::log_files().size(), 2u);
}

TEST(frame, each_load_starts_over_at_file_0) {
    temp_cwd dir;
    {
        addin_library first;
        const std::u16string name = utf16("FirstRun");
        IComponentBase* object = nullptr;
        // No such class exists, but the name is logged all the same and serves as a mark of this
        // run. The inner scope unloads the library before the second load.
        first.GetClassObject(platform(name), &object);
        EXPECT_TRUE(ostrel::host::log_contains(read_log(), "FirstRun"));
    }
    addin_library second;
    const auto records = read_log();
    // The mark must be gone and the version record present once, so the second load starts the
    // file afresh and does not append to it.
    EXPECT_FALSE(ostrel::host::log_contains(records, "FirstRun"));
    EXPECT_EQ(log_count(records, "DllMain version: 1.0.12"), 1u);
}

TEST(frame, record_format_of_levels_line_ends_and_utf8) {
    temp_cwd dir;
    addin_library library;
    // Records of this process reach the add-in's sink through the shared core.
    OSTREL_LOG(static_cast<severity_level>(7)) << L"seven";
    OSTREL_LOG(error) << "narrow";
    OSTREL_LOG(debug) << L"ends with a line feed\n";
    OSTREL_LOG(warning) << L"Кириллица";
    const std::string text = ostrel::host::read_file(first_log);
    // A level without a name is written as its number in the same brackets.
    EXPECT_NE(text.find(" <7> seven\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" <error> narrow\n"), std::string::npos) << text;
    // The 2 is the first digit of the next record's year. Finding it right after the line feed
    // shows that a message with its own line end gets no second one.
    EXPECT_NE(text.find(" <debug> ends with a line feed\n2"), std::string::npos) << text;
    // The expected bytes are spelled out, two for each of the nine letters, so the check does not
    // depend on how the compiler encodes literals.
    EXPECT_NE(
        text.find(" <warning> \xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0\n"),
        std::string::npos)
        << text;
}

TEST(frame, unwritable_log_directory_changes_nothing_else) {
    temp_cwd dir;
    // "c:" as a regular file: the log directory cannot be created.
    std::ofstream("c:") << "not a directory";
    // Has to follow the creation of the file, since the library opens its log while loading. From
    // here on calls must give their usual answers with no log to write to.
    host_harness h;
    EXPECT_EQ(h.info(), 3003);
    EXPECT_EQ(h.register_extension(), "KolvatOstrel");
    EXPECT_EQ(h.find_prop("nothing"), -1);
    EXPECT_EQ(h.prop_val(0), std::make_pair(true, variant::boolean(true)));
    EXPECT_EQ(h.find_method(u8"СформироватьЧек"), 14);
    auto second = h.create();
    EXPECT_EQ(second->info(), 3003);
    OSTREL_LOG(error) << L"dropped";
    // The add-in must neither replace the file that blocks it nor put its log under another name.
    EXPECT_TRUE(std::filesystem::is_regular_file("c:"));
    EXPECT_TRUE(ostrel::host::log_files().empty());
}

} // namespace
