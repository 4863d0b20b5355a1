// The device methods of the driver interface. Each reads and checks its
// input before it looks the device up, so bad input is reported as such even
// with a wrong DeviceID and nothing reaches the register.
#include <iomanip>

#include "addin/errors.h"
#include "addin/log.h"
#include "driver/arguments.h"
#include "driver/documents/parameters_fiscal.h"
#include "driver/documents/readers.h"
#include "driver/proto.h"
#include "driver/xml.h"

namespace ostrel::proto {

namespace {

void log_call(const wchar_t* name, std::wstring_view device_id) {
    OSTREL_LOG(debug) << L"function: " << name << L' ' << std::quoted(device_id);
}

void log_input(const wptree& tree) {
    OSTREL_LOG(trace) << xml_for_log{tree};
}

// Every operation below that needs a register ends here until devices can be
// opened: the registry holds none, so no DeviceID names one.
[[noreturn]] void find_device(std::wstring_view) {
    throw process::invalid_handle();
}

void report_unsupported(IAddInDefBase* connection) {
    if (!connection)
        return;
    const std::u16string source = ctp::to_platform(L"ККМ Острел");
    const std::u16string description = ctp::to_platform(L"функционал не поддерживается");
    connection->AddError(1007, reinterpret_cast<const WCHAR_T*>(source.c_str()),
                         reinterpret_cast<const WCHAR_T*>(description.c_str()), 0);
}

} // namespace

void read_input_parameters(const wptree& input_parameters) {
    const wptree& parameters = input_parameters.get_child(L"InputParameters.Parameters");
    // Nothing of them reaches the register; they are only read.
    (void)get_wstring(parameters, L"<xmlattr>.CashierName");
    (void)get_wstring(parameters, L"<xmlattr>.CashierINN");
    (void)get_wstring(parameters, L"<xmlattr>.SaleAddress");
    (void)get_wstring(parameters, L"<xmlattr>.SaleLocation");
}

void proto_device::close(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto_device::close", device_id);
}

bool proto_device::cash_in_outcome(std::wstring_view device_id, const wptree& input_parameters,
                                   double amount) {
    OSTREL_LOG(debug) << L"function: ostrel::proto::proto_device::cash_in_outcome " << std::quoted(device_id)
                      << L" amount: " << amount;
    read_input_parameters(input_parameters);
    find_device(device_id);
}

bool proto_device::print_x_report(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto_device::print_x_report", device_id);
    read_input_parameters(input_parameters);
    find_device(device_id);
}

bool proto_device::open_cash_drawer(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto_device::open_cash_drawer", device_id);
    find_device(device_id);
}

std::vector<wchar_t> proto3_device::get_data_kkt(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto3_device::get_data_kkt", device_id);
    find_device(device_id);
}

bool proto3_device::operation_fn(std::wstring_view device_id, std::int32_t operation_type,
                                 const wptree& parameters_fiscal) {
    log_call(L"ostrel::proto::proto3_device::operation_fn", device_id);
    log_input(parameters_fiscal);
    (void)kkm::parse_parameters_fiscal(parameters_fiscal.get_child(L"ParametersFiscal"));
    if (operation_type < 1 || operation_type > 3)
        return false;
    report_unsupported(connection);
    return true;
}

bool proto3_device::print_text_document(std::wstring_view device_id, const wptree& document_package) {
    log_call(L"ostrel::proto::proto3_device::print_text_document", device_id);
    log_input(document_package);
    kkm::document_package document =
        kkm::parse_document_package(document_package.get_child(L"Document.Positions"));
    (void)document;
    find_device(device_id);
}

bool proto3_device::status_of_settlements(std::wstring_view device_id, const wptree& input_parameters,
                                          std::vector<wchar_t>&) {
    log_call(L"ostrel::proto::proto3_device::status_of_settlements", device_id);
    read_input_parameters(input_parameters);
    find_device(device_id);
}

std::vector<wchar_t> proto3_device::open_shift(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::open_shift", device_id);
    read_input_parameters(input_parameters);
    find_device(device_id);
}

std::vector<wchar_t> proto3_device::close_shift(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::close_shift", device_id);
    read_input_parameters(input_parameters);
    find_device(device_id);
}

std::vector<wchar_t> proto3_device::get_current_status(std::wstring_view device_id,
                                                       const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::get_current_status", device_id);
    read_input_parameters(input_parameters);
    find_device(device_id);
}

check_output proto3_device::process_check(std::wstring_view device_id, bool, const wptree& check_package) {
    log_call(L"ostrel::proto::proto3_device::process_check", device_id);
    log_input(check_package);
    kkm::check check = kkm::parse_check(check_package.get_child(L"CheckPackage"));
    (void)check;
    find_device(device_id);
}

bool proto3_device::process_correction_check(std::wstring_view device_id, const wptree& check_package,
                                             std::vector<wchar_t>&) {
    log_call(L"ostrel::proto::proto3_device::process_correction_check", device_id);
    log_input(check_package);
    (void)kkm::parse_check(check_package.get_child(L"CheckPackage"));
    return false;
}

bool proto3_device::print_check_copy(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto3_device::print_check_copy", device_id);
    find_device(device_id);
}

void put_check_output(const check_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftNumber", output.ShiftNumber);
    put_long(node, L"<xmlattr>.ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    put_wstring(node, L"<xmlattr>.AddressSiteInspections", output.AddressSiteInspections);
    put_wstring(node, L"<xmlattr>.FiscalSign", output.FiscalSign);
    put_wstring(node, L"<xmlattr>.DateTime", output.DateTime);
    put_long(node, L"<xmlattr>.CheckNumber", output.CheckNumber);
}

bool proto3_invoke::process_check(tVariant* args) {
    wptree check_package = raw::tree(args[2]);
    auto device_id = raw::text(args[0]);
    auto* device3 = static_cast<proto3_device*>(device);
    check_output output = device3->process_check(device_id, false, check_package);
    wptree tree;
    put_check_output(output, tree.add_child(L"DocumentOutputParameters.Parameters", wptree()));
    ctp::assign_xml(args[3], memory, write_xml_text(tree));
    return true;
}

bool proto3_invoke::print_text_document(tVariant* args, std::int32_t) {
    wptree document_package = raw::tree(args[1]);
    auto device_id = raw::text(args[0]);
    return device->print_text_document(device_id, document_package);
}

} // namespace ostrel::proto
