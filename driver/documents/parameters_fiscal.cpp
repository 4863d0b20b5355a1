/*
 * Copies the attributes of one XML element into a parameters_fiscal record, in a single pass that
 * keeps no state between calls. Attributes are addressed as "<xmlattr>.Name" because the property
 * tree stores them under a child of that name. Values read through the get functions land in
 * optional fields, while four go through the required readers and land in plain ones. The first
 * required value that fails raises out of the function, so a caller gets a complete record or
 * none.
 */
#include "driver/documents/parameters_fiscal.h"

#include "driver/documents/required.h"
#include "driver/xml.h"

namespace ostrel::kkm {

parameters_fiscal parse_parameters_fiscal(const boost::property_tree::wptree& node) {
    using details::required_value;
    using details::required_wstring;

    // Fields are filled one by one in a local, so an exception part way through discards what was
    // already read.
    parameters_fiscal result;
    result.kkt_number = get_wstring(node, L"<xmlattr>.KKTNumber");
    result.kkt_serial_number = get_wstring(node, L"<xmlattr>.KKTSerialNumber");
    result.firmware_version = get_wstring(node, L"<xmlattr>.FirmwareVersion");
    result.fiscal = get_bool(node, L"<xmlattr>.Fiscal");
    result.ffd_version_fn = get_wstring(node, L"<xmlattr>.FFDVersionFN");
    result.ffd_version_kkt = get_wstring(node, L"<xmlattr>.FFDVersionKKT");
    result.fn_serial_number = get_wstring(node, L"<xmlattr>.FNSerialNumber");
    result.document_number = get_wstring(node, L"<xmlattr>.DocumentNumber");
    result.date_time = get_wstring(node, L"<xmlattr>.DateTime");
    result.company_name = get_wstring(node, L"<xmlattr>.CompanyName");
    result.inn = get_wstring(node, L"<xmlattr>.INN");
    result.sale_address = get_wstring(node, L"<xmlattr>.SaleAddress");
    result.sale_location = get_wstring(node, L"<xmlattr>.SaleLocation");
    result.taxation_systems = get_wstring(node, L"<xmlattr>.TaxationSystems");
    result.is_offline = get_bool(node, L"<xmlattr>.IsOffline");
    result.is_encrypted = get_bool(node, L"<xmlattr>.IsEncrypted");
    result.is_service = get_bool(node, L"<xmlattr>.IsService");
    result.is_excisable = get_bool(node, L"<xmlattr>.IsExcisable");
    result.is_gambling = get_bool(node, L"<xmlattr>.IsGambling");
    result.is_lottery = get_bool(node, L"<xmlattr>.IsLottery");
    // Required means the attribute must exist, not that it must hold text: AgentTypes="" is found
    // and stored as an empty string, while leaving it out raises.
    result.agent_types = required_wstring(node, L"<xmlattr>.AgentTypes");
    result.bso_sing = get_bool(node, L"<xmlattr>.BSOSing");
    result.is_online_only = get_bool(node, L"<xmlattr>.IsOnlineOnly");
    result.is_automatic_printer = get_bool(node, L"<xmlattr>.IsAutomaticPrinter");
    // The one required value here that is also converted, so it can fail in two ways: when the
    // attribute is absent and when its text is no bool.
    result.is_automatic = required_value<bool>(node, L"<xmlattr>.IsAutomatic");
    result.automatic_number = get_wstring(node, L"<xmlattr>.AutomaticNumber");
    result.ofd_company = get_wstring(node, L"<xmlattr>.OFDCompany");
    result.ofd_company_inn = get_wstring(node, L"<xmlattr>.OFDCompanyINN");
    result.fns_url = get_wstring(node, L"<xmlattr>.FNSURL");
    result.sender_email = get_wstring(node, L"<xmlattr>.SenderEmail");
    result.cashier_name = required_wstring(node, L"<xmlattr>.CashierName");
    result.cashier_inn = required_wstring(node, L"<xmlattr>.CashierINN");
    result.registration_reason_code = get_long(node, L"<xmlattr>.RegistrationReasonCode");
    result.registration_label_codes = get_wstring(node, L"<xmlattr>.RegistrationLabelCodes");
    return result;
}

} // namespace ostrel::kkm
