// The device methods of the driver interface. Each reads and checks its
// input before it looks the device up, so bad input is reported as such even
// with a wrong DeviceID and nothing reaches the register.
#include <cmath>
#include <iomanip>
#include <locale>
#include <optional>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "addin/errors.h"
#include "addin/log.h"
#include "device/printer.h"
#include "device/process_main.h"
#include "driver/arguments.h"
#include "driver/documents/parameters_fiscal.h"
#include "driver/documents/readers.h"
#include "driver/proto.h"
#include "driver/xml.h"

namespace ostrel::proto {

namespace {

// The fiscal data operator: its name and BIN in TableParametersKKT, and the
// site where a buyer checks a receipt.
constexpr const wchar_t* ofd_company = L"ОФД «Казахтелеком»";
// Kept as text because it begins with zeros: as a number, 000341001112 would come out as
// 341001112.
constexpr const wchar_t* ofd_company_inn = L"000341001112";
constexpr const wchar_t* ofd_site = L"consumer.oofd.kz";

constexpr const wchar_t* firmware_version = L"1.2";
constexpr const wchar_t* ffd_version = L"1.1";
constexpr const wchar_t* taxation_systems = L"0,1";

// The values written as ShiftState. make_status_output chooses between them by the register's
// flag; open_shift and close_shift use theirs as a constant, since a result from the register
// already means that the shift changed.
constexpr std::int32_t shift_open_state = 2;
constexpr std::int32_t shift_closed_state = 1;

void log_call(const wchar_t* name, std::wstring_view device_id) {
    OSTREL_LOG(debug) << L"function: " << name << L' ' << std::quoted(device_id);
}

// Dumps a whole input document, so it logs at trace, while the call itself is logged at debug by
// log_call. The handlers call it before parsing, which leaves the input in the log even when
// parsing throws.
void log_input(const wptree& tree) {
    OSTREL_LOG(trace) << xml_for_log{tree};
}

// Raises invalid_handle for a DeviceID that names no open device.
process::model& find_device(std::wstring_view device_id) {
    return *process::registry().get(device_id);
}

// Makes a new post over the model's printer for one operation. The callers use it as a temporary,
// so it is gone at the end of the statement that made the call.
process::printer::post blocking(process::model& model) {
    return process::printer::post(model.printer);
}

// Turns an exchange without a result into device_not_ready, so the code after it can use the value
// without testing. Used for information, current_status, open_shift, close_shift and
// process_check; operations that hand back no data, such as report or repeat, do not go through
// it.
template <class Result>
Result take(std::optional<Result> result) {
    if (!result)
        throw device_not_ready();
    return std::move(*result);
}

// Gives YYYY-MM-DDThh:mm:ss. The test for special values has to come first, because such a time
// has no calendar fields to read; && then skips the look at the fraction. Both branches are meant
// to give the same text for an ordinary time, so a change of format in one has to be made in the
// other.
std::wstring iso_text(const boost::posix_time::ptime& time) {
    // The usual time, whole seconds, written here: the library's text goes
    // through a string stream per field, in the process's global locale.
    // These digits are what it writes in the classic one (years of four
    // digits, times of day below 24 h).
    if (!time.is_special() && time.time_of_day().fractional_seconds() == 0) {
        const boost::gregorian::date day = time.date();
        const boost::posix_time::time_duration of_day = time.time_of_day();
        std::wstring text;
        // 10 characters of date, the T and 8 of time: 2024-03-05T07:08:09 is 19, so the string
        // does not grow while it is being filled.
        text.reserve(19);
        // Writes digits from the highest place down, with leading zeros. For put(7, 2) the scale
        // is 10, then 1: 7 / 10 % 10 is 0 and 7 / 1 % 10 is 7, giving "07". Widths other than 4
        // are treated as 2, and digits above the width are dropped, so 107 in two places would
        // also be "07".
        const auto put = [&text](long value, int digits) {
            for (long scale = digits == 4 ? 1000 : 10; scale > 0; scale /= 10)
                text += static_cast<wchar_t>(L'0' + value / scale % 10);
        };
        put(day.year(), 4);
        text += L'-';
        put(day.month(), 2);
        text += L'-';
        put(day.day(), 2);
        text += L'T';
        put(static_cast<long>(of_day.hours()), 2);
        text += L':';
        put(static_cast<long>(of_day.minutes()), 2);
        text += L':';
        put(static_cast<long>(of_day.seconds()), 2);
        return text;
    }
    // Reached for a time with a fraction of a second, which the library writes after the seconds,
    // and for special values, which it writes as words such as not-a-date-time.
    return boost::posix_time::to_iso_extended_wstring(time);
}

// Tells 1C through the add-in connection instead of an exception, so the caller goes on to its own
// return value. Without a connection the message is dropped.
void report_unsupported(IAddInDefBase* connection) {
    if (!connection)
        return;
    // Both converted strings are named locals because AddError receives bare pointers into them;
    // they have to live until the call returns.
    const std::u16string source = ctp::to_platform(L"ККМ Острел");
    const std::u16string description = ctp::to_platform(L"функционал не поддерживается");
    connection->AddError(1007, reinterpret_cast<const WCHAR_T*>(source.c_str()),
                         reinterpret_cast<const WCHAR_T*>(description.c_str()), 0);
}

// Meant for a registered machine: get_data_kkt comes here only when rnm is not empty. The
// register's answer has fewer values than the table has columns, so snm fills both serial numbers
// and rnm both KKTNumber and DocumentNumber. Fields not assigned here, such as IsEncrypted or
// AgentTypes, go out with the defaults of the record.
kkt_parameters make_kkt_parameters(const process::kkm_info_result& info) {
    const process::information_result& identity = info.information;
    kkt_parameters table;
    table.KKTNumber = identity.rnm;
    table.KKTSerialNumber = identity.snm;
    table.FirmwareVersion = firmware_version;
    table.Fiscal = true;
    table.FFDVersionFN = ffd_version;
    table.FFDVersionKKT = ffd_version;
    table.FNSerialNumber = identity.snm;
    table.DocumentNumber = identity.rnm;
    // The time of this computer at the call, not of the register.
    table.DateTime = iso_text(boost::posix_time::second_clock::local_time());
    table.CompanyName = identity.org_title;
    table.INN = identity.biniin;
    table.SaleAddress = identity.pos_address;
    table.SaleLocation = identity.pos_title;
    table.TaxationSystems = taxation_systems;
    // Taken from the register's status part, unlike the neighbouring fields, which come from its
    // identity part or from the constants above.
    table.IsOffline = info.status.mode;
    table.OFDCompany = ofd_company;
    table.OFDCompanyINN = ofd_company_inn;
    return table;
}

// The backlog's first document is named only when there is a backlog.
template <class Output>
void fill_backlog(Output& output, const process::backlog& backlog) {
    // With a counter of 0 the function stops here and the two optional fields stay empty, which
    // makes put_backlog leave their attributes out. With 3 documents waiting, the number and time
    // of the oldest entry given by the register are set as well.
    output.BacklogDocumentsCounter = backlog.counter;
    if (backlog.counter == 0)
        return;
    output.BacklogDocumentFirstNumber = backlog.first_number;
    output.BacklogDocumentFirstDateTime = iso_text(backlog.first_date_time);
}

template <class Output>
void put_backlog(const Output& output, wptree& node) {
    // The counter is written even when it is 0, so 1C can tell an empty backlog from an answer
    // without one. The template serves both status_output and close_shift_output, which have to
    // keep the same names for these three fields.
    put_long(node, L"<xmlattr>.BacklogDocumentsCounter", output.BacklogDocumentsCounter);
    if (output.BacklogDocumentFirstNumber)
        put_long(node, L"<xmlattr>.BacklogDocumentFirstNumber", *output.BacklogDocumentFirstNumber);
    if (output.BacklogDocumentFirstDateTime)
        put_wstring(node, L"<xmlattr>.BacklogDocumentFirstDateTime", *output.BacklogDocumentFirstDateTime);
}

// Builds one record for two answers: status_of_settlements and get_current_status share it and
// differ only in the writer they pass to output_text. The register's ticket_number is what goes
// out as ShiftClosingCheckNumber; check_number is a separate value.
status_output make_status_output(const process::status_result& status) {
    status_output output;
    output.ShiftNumber = status.shift_number;
    output.CheckNumber = status.check_number;
    output.ShiftClosingCheckNumber = status.ticket_number;
    output.ShiftState = status.shift_open ? shift_open_state : shift_closed_state;
    output.CashBalance = status.cash_balance;
    fill_backlog(output, status.backlog);
    return output;
}

void put_open_shift_output(const open_shift_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftNumber", output.ShiftNumber);
    put_wstring(node, L"<xmlattr>.DateTime", output.DateTime);
    put_long(node, L"<xmlattr>.ShiftState", output.ShiftState);
}

// ReportCurrentStatusOfSettlements: the state of the shift and the cash, no numbers.
void put_settlements_output(const status_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftState", output.ShiftState);
    put_amount(node, L"<xmlattr>.CashBalance", output.CashBalance);
    put_backlog(output, node);
}

// The shared frame of the shift and status answers. The dot in the path makes two nested elements,
// OutputParameters with Parameters inside, and write receives the inner one to put its attributes
// on. That node belongs to tree, so the text has to be made before tree goes out of scope.
template <class Output, class Writer>
std::vector<wchar_t> output_text(const Output& output, Writer write) {
    wptree tree;
    write(output, tree.add_child(L"OutputParameters.Parameters", wptree()));
    return write_xml_text(tree);
}

} // namespace

// Children under <xmlattr> become attributes of the element in property_tree's XML. The optional
// fields are left out when absent, while the plain ones are written even when empty, so 1C sees a
// fixed set of attributes plus a few that may be missing.
void put_kkt_parameters(const kkt_parameters& table, wptree& node) {
    put_wstring(node, L"<xmlattr>.KKTNumber", table.KKTNumber);
    put_wstring(node, L"<xmlattr>.KKTSerialNumber", table.KKTSerialNumber);
    if (table.FirmwareVersion)
        put_wstring(node, L"<xmlattr>.FirmwareVersion", *table.FirmwareVersion);
    put_bool(node, L"<xmlattr>.Fiscal", table.Fiscal);
    put_wstring(node, L"<xmlattr>.FFDVersionFN", table.FFDVersionFN);
    put_wstring(node, L"<xmlattr>.FFDVersionKKT", table.FFDVersionKKT);
    put_wstring(node, L"<xmlattr>.FNSerialNumber", table.FNSerialNumber);
    put_wstring(node, L"<xmlattr>.DocumentNumber", table.DocumentNumber);
    put_wstring(node, L"<xmlattr>.DateTime", table.DateTime);
    put_wstring(node, L"<xmlattr>.CompanyName", table.CompanyName);
    put_wstring(node, L"<xmlattr>.INN", table.INN);
    put_wstring(node, L"<xmlattr>.SaleAddress", table.SaleAddress);
    put_wstring(node, L"<xmlattr>.SaleLocation", table.SaleLocation);
    put_wstring(node, L"<xmlattr>.TaxationSystems", table.TaxationSystems);
    put_bool(node, L"<xmlattr>.IsOffline", table.IsOffline);
    // make_kkt_parameters sets none of the flags from here to IsAutomatic except through the
    // record's defaults; to report another value, set it there, not in this writer.
    put_bool(node, L"<xmlattr>.IsEncrypted", table.IsEncrypted);
    put_bool(node, L"<xmlattr>.IsService", table.IsService);
    put_bool(node, L"<xmlattr>.IsExcisable", table.IsExcisable);
    put_bool(node, L"<xmlattr>.IsGambling", table.IsGambling);
    put_bool(node, L"<xmlattr>.IsLottery", table.IsLottery);
    put_wstring(node, L"<xmlattr>.AgentTypes", table.AgentTypes);
    put_bool(node, L"<xmlattr>.BSOSing", table.BSOSing);
    put_bool(node, L"<xmlattr>.IsOnlineOnly", table.IsOnlineOnly);
    put_bool(node, L"<xmlattr>.IsAutomaticPrinter", table.IsAutomaticPrinter);
    put_bool(node, L"<xmlattr>.IsAutomatic", table.IsAutomatic);
    if (table.AutomaticNumber)
        put_wstring(node, L"<xmlattr>.AutomaticNumber", *table.AutomaticNumber);
    put_wstring(node, L"<xmlattr>.OFDCompany", table.OFDCompany);
    put_wstring(node, L"<xmlattr>.OFDCompanyINN", table.OFDCompanyINN);
    if (table.FNSURL)
        put_wstring(node, L"<xmlattr>.FNSURL", *table.FNSURL);
    if (table.SenderEmail)
        put_wstring(node, L"<xmlattr>.SenderEmail", *table.SenderEmail);
}

// The short form for a machine without a registration number. It uses the same attribute names as
// put_kkt_parameters under the same TableParametersKKT element, so a reader can treat it as a
// table with columns missing.
void put_kkt_identity(const kkt_identity& identity, wptree& node) {
    put_wstring(node, L"<xmlattr>.KKTSerialNumber", identity.KKTSerialNumber);
    if (identity.FirmwareVersion)
        put_wstring(node, L"<xmlattr>.FirmwareVersion", *identity.FirmwareVersion);
    put_wstring(node, L"<xmlattr>.FNSerialNumber", identity.FNSerialNumber);
}

void put_check_counters(const process::check_counters& counters, wptree& node) {
    put_long(node, L"<xmlattr>.CheckCount", counters.check_count);
    put_amount(node, L"<xmlattr>.TotalChecksAmount", counters.total_checks_amount);
    put_long(node, L"<xmlattr>.CorrectionCheckCount", counters.correction_check_count);
    put_amount(node, L"<xmlattr>.TotalCorrectionChecksAmount", counters.total_correction_checks_amount);
}

void put_close_shift_output(const close_shift_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftNumber", output.ShiftNumber);
    put_long(node, L"<xmlattr>.ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    put_wstring(node, L"<xmlattr>.DateTime", output.DateTime);
    put_long(node, L"<xmlattr>.ShiftState", output.ShiftState);
    // Names are matched to counters by position: names[0] belongs to counters[0], which
    // close_shift has already put into 1C's order. There are four names, so counters must not hold
    // more than four entries, or the loop below would read past the table.
    static const wchar_t* const names[] = {L"CountersOperationType1", L"CountersOperationType2",
                                           L"CountersOperationType3", L"CountersOperationType4"};
    // For sales, 1C's type 1, close_shift places the register's counter 2 in slot 0, and here slot
    // 0 becomes the child CountersOperationType1. Unlike the other values of the shift, each set
    // of counters is an element of its own.
    for (std::size_t i = 0; i < output.counters.size(); ++i)
        put_check_counters(output.counters[i], node.add_child(names[i], wptree()));
    put_amount(node, L"<xmlattr>.CashBalance", output.CashBalance);
    put_backlog(output, node);
}

// The full form of the status: it adds the shift and check numbers that put_settlements_output
// leaves out of the same record.
void put_status_output(const status_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftNumber", output.ShiftNumber);
    put_long(node, L"<xmlattr>.ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    put_long(node, L"<xmlattr>.ShiftState", output.ShiftState);
    put_long(node, L"<xmlattr>.CheckNumber", output.CheckNumber);
    put_amount(node, L"<xmlattr>.CashBalance", output.CashBalance);
    put_backlog(output, node);
}

void read_input_parameters(const wptree& input_parameters) {
    // get_child throws when the element is missing, so a document of the wrong shape ends the
    // operation here. The callers rely on this by calling the function before find_device.
    const wptree& parameters = input_parameters.get_child(L"InputParameters.Parameters");
    // Nothing of them reaches the register; they are only read.
    (void)get_wstring(parameters, L"<xmlattr>.CashierName");
    (void)get_wstring(parameters, L"<xmlattr>.CashierINN");
    (void)get_wstring(parameters, L"<xmlattr>.SaleAddress");
    (void)get_wstring(parameters, L"<xmlattr>.SaleLocation");
}

process::device_handle proto_device::open(process::parameters parameters) {
    OSTREL_LOG(debug) << L"function: ostrel::proto::proto_device::open";
    // parameters is moved into the registry and must not be used after this line. opener is a
    // member of the device object, handed on for the registry to use.
    process::device_handle handle = process::registry().open(std::move(parameters), opener);
    // Logged only after the registry has returned, so a failed open leaves the function line in
    // the log without a device_id line. The first element of the handle is the identifier.
    OSTREL_LOG(trace) << L" device_id >> "
                      << std::quoted(std::to_wstring(static_cast<std::uint32_t>(std::get<0>(handle))));
    return handle;
}

void proto_device::close(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto_device::close", device_id);
    // The text goes to the registry as it came; unlike the other operations, this one does not
    // call find_device first.
    process::registry().close(device_id);
}

// Serves both directions with one signed amount: 500 puts money in, -500 takes it out. The order
// matters: document, then amount, then device, so NaN or infinity gives input_error before any
// device is looked up. There is no false result; a refusal leaves as an exception.
bool proto_device::cash_in_outcome(std::wstring_view device_id, const wptree& input_parameters,
                                   double amount) {
    OSTREL_LOG(debug) << L"function: ostrel::proto::proto_device::cash_in_outcome " << std::quoted(device_id)
                      << L" amount: " << amount;
    read_input_parameters(input_parameters);
    // No sum can be written for these: the register would be sent a
    // nonsense amount taken out of the drawer.
    if (!std::isfinite(amount))
        throw input_error("the amount is not a finite number");
    // The sign decides between cash in and cash out.
    blocking(find_device(device_id)).cash_in(amount);
    return true;
}

bool proto_device::print_x_report(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto_device::print_x_report", device_id);
    read_input_parameters(input_parameters);
    blocking(find_device(device_id)).report();
    return true;
}

bool proto_device::open_cash_drawer(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto_device::open_cash_drawer", device_id);
    blocking(find_device(device_id)).open_drawer();
    return true;
}

std::vector<wchar_t> proto3_device::get_data_kkt(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto3_device::get_data_kkt", device_id);
    // Asked of the model directly, not through blocking(), which is used for the printer's
    // operations.
    const process::kkm_info_result info = take(find_device(device_id).information());

    wptree tree;
    wptree& node = tree.add_child(L"TableParametersKKT", wptree());
    // The registration number decides the form of the answer. An empty rnm gives only the serial
    // numbers and the firmware version, and make_kkt_parameters is not called.
    if (!info.information.rnm.empty()) {
        put_kkt_parameters(make_kkt_parameters(info), node);
    } else {
        // Not registered: only what identifies the machine.
        kkt_identity identity{info.information.snm, firmware_version, info.information.snm};
        put_kkt_identity(identity, node);
    }
    return write_xml_text(tree);
}

// The fiscal parameters are parsed first and the result dropped, so a malformed document raises an
// error whatever the operation type. After that 0 or 4 gives false, while 1, 2 and 3 report the
// operation as unsupported to 1C and give true. The DeviceID is only logged.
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
    // The whole document is parsed before the device is looked up, so a bad line in the middle
    // cannot leave half a text on the paper.
    const kkm::document_package document =
        kkm::parse_document_package(document_package.get_child(L"Document.Positions"));
    blocking(find_device(device_id)).print_text(document);
    return true;
}

// output_parameters is assigned only when the register has answered; if anything throws before
// that, the caller's vector keeps what it held.
bool proto3_device::status_of_settlements(std::wstring_view device_id, const wptree& input_parameters,
                                          std::vector<wchar_t>& output_parameters) {
    log_call(L"ostrel::proto::proto3_device::status_of_settlements", device_id);
    read_input_parameters(input_parameters);
    const process::status_result status = take(find_device(device_id).current_status());
    output_parameters = output_text(make_status_output(status), put_settlements_output);
    return true;
}

std::vector<wchar_t> proto3_device::open_shift(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::open_shift", device_id);
    read_input_parameters(input_parameters);
    // An empty result throws in take, so the lines below run only for a shift that the register
    // reports as opened, and the state can be a constant.
    const process::open_shift_result result = take(find_device(device_id).open_shift());
    open_shift_output output;
    output.ShiftNumber = result.shift_number;
    output.DateTime = iso_text(result.date_time);
    output.ShiftState = shift_open_state;
    return output_text(output, put_open_shift_output);
}

std::vector<wchar_t> proto3_device::close_shift(std::wstring_view device_id, const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::close_shift", device_id);
    read_input_parameters(input_parameters);
    // Closing is done by this call. What follows only converts the result, so an exception further
    // down would not mean that the shift is still open.
    const process::close_shift_result result = take(find_device(device_id).close_shift());
    close_shift_output output;
    output.ShiftNumber = result.shift_number;
    output.ShiftClosingCheckNumber = result.ticket_number;
    output.DateTime = iso_text(result.date_time);
    output.ShiftState = shift_closed_state;
    // The register counts by its operation codes; 1C's operation types 1 to 4
    // are its codes 2, 3, 0 and 1, as in a check request.
    output.counters = {result.counters[2], result.counters[3], result.counters[0], result.counters[1]};
    output.CashBalance = result.cash_balance;
    // Documents may still be waiting when the shift closes; the backlog goes into this answer in
    // the same form as into the status.
    fill_backlog(output, result.backlog);
    return output_text(output, put_close_shift_output);
}

std::vector<wchar_t> proto3_device::get_current_status(std::wstring_view device_id,
                                                       const wptree& input_parameters) {
    log_call(L"ostrel::proto::proto3_device::get_current_status", device_id);
    read_input_parameters(input_parameters);
    // The same request as in status_of_settlements; only the writer passed to output_text differs.
    const process::status_result status = take(find_device(device_id).current_status());
    return output_text(make_status_output(status), put_status_output);
}

// The unnamed bool has no effect on the check. Parsing, which also decodes the marking codes,
// finishes before the device is looked up, so a bad package cannot start a receipt. The result is
// returned as a record, and proto3_invoke::process_check turns it into XML.
check_output proto3_device::process_check(std::wstring_view device_id, bool, const wptree& check_package) {
    log_call(L"ostrel::proto::proto3_device::process_check", device_id);
    log_input(check_package);
    const kkm::check check = kkm::parse_check(check_package.get_child(L"CheckPackage"));
    const process::process_check_result result = take(blocking(find_device(device_id)).process_check(check));
    check_output output;
    output.ShiftNumber = result.shift_number;
    output.CheckNumber = result.check_number;
    output.ShiftClosingCheckNumber = result.ticket_number;
    // This is the driver's constant, not a value from the register, so it is the same on each
    // check.
    output.AddressSiteInspections = ofd_site;
    output.FiscalSign = result.fiscal_sign;
    output.DateTime = iso_text(result.date_time);
    return output;
}

// The package is parsed for its errors only: a malformed one throws, a readable one gives false.
// The output vector is left as it was.
bool proto3_device::process_correction_check(std::wstring_view device_id, const wptree& check_package,
                                             std::vector<wchar_t>&) {
    log_call(L"ostrel::proto::proto3_device::process_correction_check", device_id);
    log_input(check_package);
    (void)kkm::parse_check(check_package.get_child(L"CheckPackage"));
    return false;
}

bool proto3_device::print_check_copy(std::wstring_view device_id) {
    log_call(L"ostrel::proto::proto3_device::print_check_copy", device_id);
    // The register repeats its last document, whatever number 1C names.
    blocking(find_device(device_id)).repeat();
    return true;
}

// Outside the unnamed namespace, like the other writers a caller beyond this group may use.
// CheckNumber comes last in the text, so the order differs from that in which process_check fills
// the record.
void put_check_output(const check_output& output, wptree& node) {
    put_long(node, L"<xmlattr>.ShiftNumber", output.ShiftNumber);
    put_long(node, L"<xmlattr>.ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    put_wstring(node, L"<xmlattr>.AddressSiteInspections", output.AddressSiteInspections);
    put_wstring(node, L"<xmlattr>.FiscalSign", output.FiscalSign);
    put_wstring(node, L"<xmlattr>.DateTime", output.DateTime);
    put_long(node, L"<xmlattr>.CheckNumber", output.CheckNumber);
}

// Reads the package from args[2] and the DeviceID from args[0], and writes the answer to args[3]
// only after the check has gone through; an exception leaves args[3] untouched. args[1] is not
// read here.
bool proto3_invoke::process_check(tVariant* args) {
    wptree check_package = raw::tree(args[2]);
    // On Windows this is a view into args[0] and not a copy, so that argument must stay unchanged
    // until process_check returns.
    auto device_id = raw::text(args[0]);
    // A static_cast with no check at run time: device has to point to a proto3_device whenever
    // this invoker is used. The cast is needed because this process_check returns a check_output
    // and is called on the derived type.
    auto* device3 = static_cast<proto3_device*>(device);
    check_output output = device3->process_check(device_id, false, check_package);
    wptree tree;
    put_check_output(output, tree.add_child(L"DocumentOutputParameters.Parameters", wptree()));
    ctp::assign_xml(args[3], memory, write_xml_text(tree));
    return true;
}

// The document is in args[1] here, not in args[2] as for a check. The unnamed number is not used,
// and no cast is needed since the method is reached through device as it is declared.
bool proto3_invoke::print_text_document(tVariant* args, std::int32_t) {
    wptree document_package = raw::tree(args[1]);
    auto device_id = raw::text(args[0]);
    return device->print_text_document(device_id, document_package);
}

} // namespace ostrel::proto
