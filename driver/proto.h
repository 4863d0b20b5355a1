// The driver interface's objects: the device object (connection settings and
// the 1C connection), the invoker that every method handler captures, and the
// describers that build the method table.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "addin/errors.h"
#include "addin/records.h"
#include "device/process_main.h"
#include "device/results.h"
#include "platform/native_api.h"

namespace ostrel {
struct component_impl;
}

namespace ostrel::proto {

using boost::property_tree::wptree;

struct connection_settings {
    std::optional<std::wstring> password;
    std::optional<std::wstring> login;
    std::optional<std::wstring> host;
    std::optional<std::int32_t> port;
};

// What GetDescription tells 1C about the driver.
struct driver_description {
    std::wstring Name;
    std::wstring Description;
    std::wstring EquipmentType;
    bool IntegrationComponent = false;
    std::wstring DriverVersion;
    std::optional<std::wstring> DownloadURL;
    bool LogIsEnabled = false;
};

driver_description default_driver_description();
void put_driver_description(const driver_description& description, wptree& node);

// One parameter of the Settings XML that GetParameters gives 1C.
struct setting_description {
    std::wstring Name;
    std::wstring Caption;
    std::optional<std::wstring> Description;
    std::wstring TypeValue;
    std::optional<std::wstring> FieldFormat;
    std::optional<std::wstring> DefaultValue;
    std::optional<bool> ReadOnly;
    std::optional<std::list<std::wstring>> choice_list;
    std::optional<std::wstring> page_caption;
    std::optional<std::wstring> group_caption;
};

void put_setting(const setting_description& setting, wptree& node);

// DocumentOutputParameters of a registered check.
struct check_output {
    std::int32_t ShiftNumber = 0;
    std::int32_t CheckNumber = 0;
    std::int32_t ShiftClosingCheckNumber = 0;
    std::wstring AddressSiteInspections;
    std::wstring FiscalSign;
    std::wstring DateTime;
};

void put_check_output(const check_output& output, wptree& node);

// TableParametersKKT of a registered register.
struct kkt_parameters {
    std::wstring KKTNumber;
    std::wstring KKTSerialNumber;
    std::optional<std::wstring> FirmwareVersion;
    bool Fiscal = true;
    std::wstring FFDVersionFN;
    std::wstring FFDVersionKKT;
    std::wstring FNSerialNumber;
    std::wstring DocumentNumber;
    std::wstring DateTime;
    std::wstring CompanyName;
    std::wstring INN;
    std::wstring SaleAddress;
    std::wstring SaleLocation;
    std::wstring TaxationSystems;
    bool IsOffline = false;
    bool IsEncrypted = false;
    bool IsService = false;
    bool IsExcisable = false;
    bool IsGambling = false;
    bool IsLottery = false;
    std::wstring AgentTypes;
    bool BSOSing = false;
    bool IsOnlineOnly = false;
    bool IsAutomaticPrinter = false;
    bool IsAutomatic = false;
    std::optional<std::wstring> AutomaticNumber;
    std::wstring OFDCompany;
    std::wstring OFDCompanyINN;
    std::optional<std::wstring> FNSURL;
    std::optional<std::wstring> SenderEmail;
};

// TableParametersKKT of a register without a registration number.
struct kkt_identity {
    std::wstring KKTSerialNumber;
    std::optional<std::wstring> FirmwareVersion;
    std::wstring FNSerialNumber;
};

void put_kkt_parameters(const kkt_parameters& parameters, wptree& node);
void put_kkt_identity(const kkt_identity& identity, wptree& node);

// OutputParameters of the shift and status methods.
struct open_shift_output {
    std::int32_t ShiftNumber = 0;
    std::wstring DateTime;
    std::int32_t ShiftState = 2;
};

struct close_shift_output {
    std::int32_t ShiftNumber = 0;
    std::int32_t ShiftClosingCheckNumber = 0;
    std::wstring DateTime;
    std::int32_t ShiftState = 1;
    // CountersOperationType1 to 4.
    std::array<process::check_counters, 4> counters{};
    double CashBalance = 0.0;
    std::int32_t BacklogDocumentsCounter = 0;
    std::optional<std::int32_t> BacklogDocumentFirstNumber;
    std::optional<std::wstring> BacklogDocumentFirstDateTime;
};

struct status_output {
    std::int32_t ShiftNumber = 0;
    std::int32_t CheckNumber = 0;
    std::int32_t ShiftClosingCheckNumber = 0;
    std::int32_t ShiftState = 1;
    double CashBalance = 0.0;
    std::int32_t BacklogDocumentsCounter = 0;
    std::optional<std::int32_t> BacklogDocumentFirstNumber;
    std::optional<std::wstring> BacklogDocumentFirstDateTime;
};

void put_close_shift_output(const close_shift_output& output, wptree& node);
void put_status_output(const status_output& output, wptree& node);
void put_check_counters(const process::check_counters& counters, wptree& node);

// The text of the last error for 1C and the value GetLastError returns.
struct last_error_text {
    std::int32_t value = 0;
    std::wstring text;
};

last_error_text describe_last_error(const last_error& error);

// Operations that reach a cash register take the DeviceID as a view over the
// argument's characters and find the device in the process-wide registry.
class proto_device {
public:
    IAddInDefBase* connection = nullptr;
    connection_settings settings;
    // The component as the opener of its devices: its Done ends those, and
    // no other object's.
    process::object_id opener = process::new_object_id();

    virtual std::vector<wchar_t> get_data_kkt(std::wstring_view device_id) = 0;
    virtual bool operation_fn(std::wstring_view device_id, std::int32_t operation_type,
                              const wptree& parameters_fiscal) = 0;
    virtual bool print_text_document(std::wstring_view device_id, const wptree& document_package) = 0;
    virtual bool status_of_settlements(std::wstring_view device_id, const wptree& input_parameters,
                                       std::vector<wchar_t>& output_parameters) = 0;

    // Registers the device and waits for the register's Information; the
    // handle gives the device up again unless its pointer is released.
    process::device_handle open(process::parameters parameters);
    void close(std::wstring_view device_id);
    bool cash_in_outcome(std::wstring_view device_id, const wptree& input_parameters, double amount);
    bool print_x_report(std::wstring_view device_id, const wptree& input_parameters);
    bool open_cash_drawer(std::wstring_view device_id);
    std::int32_t get_line_length(std::wstring_view device_id);

protected:
    proto_device() = default;
    proto_device(const proto_device&) = default;
    proto_device& operator=(const proto_device&) = default;
    ~proto_device() = default;
};

class proto3_device : public proto_device {
public:
    std::vector<wchar_t> get_data_kkt(std::wstring_view device_id) override;
    bool operation_fn(std::wstring_view device_id, std::int32_t operation_type,
                      const wptree& parameters_fiscal) override;
    bool print_text_document(std::wstring_view device_id, const wptree& document_package) override;
    bool status_of_settlements(std::wstring_view device_id, const wptree& input_parameters,
                               std::vector<wchar_t>& output_parameters) override;

    std::vector<wchar_t> open_shift(std::wstring_view device_id, const wptree& input_parameters);
    std::vector<wchar_t> close_shift(std::wstring_view device_id, const wptree& input_parameters);
    std::vector<wchar_t> get_current_status(std::wstring_view device_id, const wptree& input_parameters);
    check_output process_check(std::wstring_view device_id, bool electronically, const wptree& check_package);
    bool process_correction_check(std::wstring_view device_id, const wptree& check_package,
                                  std::vector<wchar_t>& output_parameters);
    bool print_check_copy(std::wstring_view device_id);
};

// InputParameters of the shift, status and report methods: only checked for
// its Parameters element.
void read_input_parameters(const wptree& input_parameters);

// What every handler reaches the driver's state through.
class proto_invoke {
public:
    proto_invoke(proto_device* device, component_impl* data) : device(device), data(data) {}

    proto_device* device;
    component_impl* data;
    IMemoryManager* memory = nullptr;

    virtual bool print_text_document(tVariant* args, std::int32_t count) = 0;

    bool set_parameter(tVariant* args, std::int32_t count);
    bool get_parameters(tVariant* args);
    bool open(tVariant* args);
    std::int32_t get_last_error(tVariant* args);

protected:
    proto_invoke(const proto_invoke&) = default;
    proto_invoke& operator=(const proto_invoke&) = default;
    ~proto_invoke() = default;
};

class proto3_invoke : public proto_invoke {
public:
    using proto_invoke::proto_invoke;

    bool print_text_document(tVariant* args, std::int32_t count) override;

    bool get_description(tVariant* args);
    bool process_check(tVariant* args);
};

class proto_desc {
public:
    explicit proto_desc(proto_invoke* invoke) : invoke(invoke) {}

    ctp::method_item get_last_error();
    ctp::method_item get_parameters();
    ctp::method_item get_additional_actions();
    ctp::method_item do_additional_action();
    ctp::method_item device_test();
    ctp::method_item set_parameter();
    ctp::method_item open();
    ctp::method_item close();
    ctp::method_item get_data_kkt();
    ctp::method_item operation_fn();
    ctp::method_item print_text_document();
    ctp::method_item cash_in_outcome();
    ctp::method_item print_x_report();
    ctp::method_item status_of_settlements();
    ctp::method_item open_cash_drawer();
    ctp::method_item get_line_length();

protected:
    proto_invoke* invoke;
};

class proto3_desc : public proto_desc {
public:
    explicit proto3_desc(proto3_invoke* invoke) : proto_desc(invoke), invoke3(invoke) {}

    // The 24 driver methods; every handler refers to this one invoker, so the
    // table must not outlive the component.
    static std::vector<ctp::method_item> method_table(proto3_invoke* invoke);

    ctp::method_item get_interface_revision();
    ctp::method_item get_description();
    ctp::method_item open_shift();
    ctp::method_item close_shift();
    ctp::method_item process_check();
    ctp::method_item process_correction_check();
    ctp::method_item print_check_copy();
    ctp::method_item get_current_status();

private:
    proto3_invoke* invoke3;
};

} // namespace ostrel::proto
