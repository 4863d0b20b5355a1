// The add-in object that 1C creates and drives: its data (component_impl) and
// the Native API operations over it (component).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "addin/errors.h"
#include "addin/records.h"
#include "driver/proto.h"
#include "platform/native_api.h"

namespace ostrel {

struct component_impl {
    IAddInDefBase* connection = nullptr;
    IMemoryManager* memory = nullptr;
    std::vector<ctp::prop_item> props;
    std::vector<ctp::method_item> methods;
    std::map<std::wstring_view, std::uint8_t> method_index;
    proto::proto3_device device;
    proto::proto3_invoke invoke;
    std::optional<last_error> error; // the driver's last error

    component_impl() : invoke(&device, this) {}
    // The handlers hold pointers into this object.
    component_impl(const component_impl&) = delete;
    component_impl& operator=(const component_impl&) = delete;

    struct method_table {
        std::vector<ctp::method_item> methods;
        std::map<std::wstring_view, std::uint8_t> index;
    };

    using table_source = std::vector<ctp::method_item> (*)(proto::proto3_invoke*);
    // Where the method table comes from: the driver interface; tests install
    // a table of their own here.
    static table_source method_source;

    // The driver's methods and the index by Russian name (the first method of
    // a name keeps it).
    static method_table make_method_table(proto::proto3_invoke* invoke);

    // A zero-terminated copy of the text in 1C memory; the view counts UTF-16
    // units. Throws std::invalid_argument without a memory manager and
    // std::bad_alloc when 1C refuses the memory.
    static std::basic_string_view<WCHAR_T> alloc_wstring(const component_impl& data, std::wstring_view text);
};

class component : public component_impl, public IComponentBase {
public:
    static constexpr long version = 3003;

    component() = default;
    ~component() override = default;

    // IInitDoneBase
    bool ADDIN_API Init(void* connection) override;
    bool ADDIN_API setMemManager(void* memory_manager) override;
    long ADDIN_API GetInfo() override;
    void ADDIN_API Done() override;

    // ILanguageExtenderBase
    bool ADDIN_API RegisterExtensionAs(WCHAR_T** extension_name) override;
    long ADDIN_API GetNProps() override;
    long ADDIN_API FindProp(const WCHAR_T* prop_name) override;
    const WCHAR_T* ADDIN_API GetPropName(long prop_num, long prop_alias) override;
    bool ADDIN_API GetPropVal(const long prop_num, tVariant* value) override;
    bool ADDIN_API SetPropVal(const long prop_num, tVariant* value) override;
    bool ADDIN_API IsPropReadable(const long prop_num) override;
    bool ADDIN_API IsPropWritable(const long prop_num) override;
    long ADDIN_API GetNMethods() override;
    long ADDIN_API FindMethod(const WCHAR_T* method_name) override;
    const WCHAR_T* ADDIN_API GetMethodName(const long method_num, const long method_alias) override;
    long ADDIN_API GetNParams(const long method_num) override;
    bool ADDIN_API GetParamDefValue(const long method_num, const long param_num, tVariant* value) override;
    bool ADDIN_API HasRetVal(const long method_num) override;
    bool ADDIN_API CallAsProc(const long method_num, tVariant* params, const long count) override;
    bool ADDIN_API CallAsFunc(const long method_num, tVariant* result, tVariant* params,
                              const long count) override;

    // LocaleBase
    void ADDIN_API SetLocale(const WCHAR_T* locale) override;

    // The argument check before a handler runs; empties the last error first
    // (except for GetLastError).
    static bool check_params(component& self, const ctp::method_item& method, const tVariant* args,
                             long count);
    static void log_params(const tVariant* args, long count);

private:
    bool check_method_num(long position);
};

} // namespace ostrel
