/*
 * Checks how parse_parameters_fiscal fills a parameters_fiscal from the attributes of one XML
 * element. The read helper wraps a string of attributes in that element, parses the XML and hands
 * the node to the reader, so each test only has to state attributes. Four attributes are required,
 * and a missing or unusable one raises a property_tree exception; the optional ones end up as
 * nullopt instead. The order in which the required ones are read is also fixed, because it decides
 * which error is reported.
 */
#include "driver/documents/parameters_fiscal.h"

#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "driver/xml.h"

namespace {

using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using ostrel::kkm::parameters_fiscal;

parameters_fiscal read(const std::wstring& attributes) {
    const auto tree = ostrel::proto::read_xml_text(L"<ParametersFiscal " + attributes + L"/>");
    return ostrel::kkm::parse_parameters_fiscal(tree.get_child(L"ParametersFiscal"));
}

// The smallest set that is accepted. AgentTypes and CashierINN are empty on purpose: a required
// attribute has to be there, but these two may hold no text.
const std::wstring required = L"AgentTypes=\"\" IsAutomatic=\"0\" CashierName=\"Кассир\" CashierINN=\"\"";

// Most text values are the place of the attribute in the element, such as 8 for DocumentNumber and
// 26 for AutomaticNumber, so two swapped fields show up. The flags mix the spellings 1, 0, true
// and false, and from is_offline to is_online_only they alternate, which exposes a swap of
// neighbours.
TEST(parameters_fiscal_reader, reads_every_attribute) {
    const parameters_fiscal p = read(
        L"KKTNumber=\"1\" KKTSerialNumber=\"2\" FirmwareVersion=\"3\" Fiscal=\"true\" FFDVersionFN=\"5\" "
        L"FFDVersionKKT=\"6\" FNSerialNumber=\"7\" DocumentNumber=\"8\" DateTime=\"2024-05-06T07:08:09\" "
        L"CompanyName=\"ТОО Ромашка\" INN=\"11\" SaleAddress=\"12\" SaleLocation=\"13\" "
        L"TaxationSystems=\"0,1\" "
        L"IsOffline=\"1\" IsEncrypted=\"0\" IsService=\"true\" IsExcisable=\"false\" IsGambling=\"1\" "
        L"IsLottery=\"0\" AgentTypes=\"1,2\" BSOSing=\"1\" IsOnlineOnly=\"0\" IsAutomaticPrinter=\"1\" "
        L"IsAutomatic=\"true\" AutomaticNumber=\"26\" OFDCompany=\"27\" OFDCompanyINN=\"28\" "
        L"FNSURL=\"consumer.oofd.kz\" SenderEmail=\"30@x\" CashierName=\"31\" CashierINN=\"32\" "
        L"RegistrationReasonCode=\"33\" RegistrationLabelCodes=\"34\"");
    EXPECT_EQ(p.kkt_number, L"1");
    EXPECT_EQ(p.kkt_serial_number, L"2");
    EXPECT_EQ(p.firmware_version, L"3");
    EXPECT_EQ(p.fiscal, true);
    EXPECT_EQ(p.ffd_version_fn, L"5");
    EXPECT_EQ(p.ffd_version_kkt, L"6");
    EXPECT_EQ(p.fn_serial_number, L"7");
    EXPECT_EQ(p.document_number, L"8");
    EXPECT_EQ(p.date_time, L"2024-05-06T07:08:09");
    EXPECT_EQ(p.company_name, L"ТОО Ромашка");
    EXPECT_EQ(p.inn, L"11");
    EXPECT_EQ(p.sale_address, L"12");
    EXPECT_EQ(p.sale_location, L"13");
    EXPECT_EQ(p.taxation_systems, L"0,1");
    EXPECT_EQ(p.is_offline, true);
    EXPECT_EQ(p.is_encrypted, false);
    EXPECT_EQ(p.is_service, true);
    EXPECT_EQ(p.is_excisable, false);
    EXPECT_EQ(p.is_gambling, true);
    EXPECT_EQ(p.is_lottery, false);
    EXPECT_EQ(p.agent_types, L"1,2");
    EXPECT_EQ(p.bso_sing, true);
    EXPECT_EQ(p.is_online_only, false);
    EXPECT_EQ(p.is_automatic_printer, true);
    EXPECT_EQ(p.is_automatic, true);
    EXPECT_EQ(p.automatic_number, L"26");
    EXPECT_EQ(p.ofd_company, L"27");
    EXPECT_EQ(p.ofd_company_inn, L"28");
    EXPECT_EQ(p.fns_url, L"consumer.oofd.kz");
    EXPECT_EQ(p.sender_email, L"30@x");
    EXPECT_EQ(p.cashier_name, L"31");
    EXPECT_EQ(p.cashier_inn, L"32");
    EXPECT_EQ(p.registration_reason_code, 33);
    EXPECT_EQ(p.registration_label_codes, L"34");
}

TEST(parameters_fiscal_reader, only_the_required_attributes) {
    const parameters_fiscal p = read(required);
    EXPECT_EQ(p.agent_types, L"");
    EXPECT_EQ(p.is_automatic, false);
    EXPECT_EQ(p.cashier_name, L"Кассир");
    EXPECT_EQ(p.cashier_inn, L"");
    EXPECT_EQ(p.kkt_number, std::nullopt);
    EXPECT_EQ(p.fiscal, std::nullopt);
    EXPECT_EQ(p.is_offline, std::nullopt);
    EXPECT_EQ(p.fns_url, std::nullopt);
    EXPECT_EQ(p.registration_reason_code, std::nullopt);
    EXPECT_EQ(p.registration_label_codes, std::nullopt);
}

// The same spellings that make the required IsAutomatic throw, "yes", "TRUE" and "2", only leave
// an optional flag empty.
TEST(parameters_fiscal_reader, unusable_optional_values_stay_empty) {
    const parameters_fiscal p =
        read(required + L" Fiscal=\"yes\" IsOffline=\"TRUE\" IsLottery=\"2\" RegistrationReasonCode=\"x1\"");
    EXPECT_EQ(p.fiscal, std::nullopt);
    EXPECT_EQ(p.is_offline, std::nullopt);
    EXPECT_EQ(p.is_lottery, std::nullopt);
    EXPECT_EQ(p.registration_reason_code, std::nullopt);
}

// Blanks around the value are allowed, capitals and numbers other than 0 and 1 are not. The
// attributes are written out here because appending to required would give the element IsAutomatic
// twice, which XML forbids.
TEST(parameters_fiscal_reader, is_automatic_takes_digits_and_lower_case_words) {
    const std::vector<std::pair<std::wstring, bool>> accepted = {
        {L"1", true}, {L" 1 ", true}, {L"0", false}, {L"true", true}, {L" false", false}};
    for (const auto& [text, value] : accepted) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(read(L"AgentTypes=\"\" CashierName=\"c\" CashierINN=\"\" IsAutomatic=\"" + text + L"\"")
                      .is_automatic,
                  value);
    }
    for (const std::wstring text : {L"TRUE", L"yes", L"2", L""}) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        try {
            read(L"AgentTypes=\"\" CashierName=\"c\" CashierINN=\"\" IsAutomatic=\"" + text + L"\"");
            ADD_FAILURE() << "accepted";
        } catch (const ptree_bad_data& e) {
            // The exception carries the text that did not convert, as a std::wstring; asking for
            // another type would throw. For the last value that text is empty.
            EXPECT_EQ(e.data<std::wstring>(), text);
        }
    }
}

// The rows fix the reading order AgentTypes, IsAutomatic, CashierName, CashierINN. With
// IsAutomatic="x" alone the missing AgentTypes is reported, since the reader stops there and does
// not get as far as converting the "x".
TEST(parameters_fiscal_reader, reports_the_first_missing_required_attribute) {
    const std::vector<std::pair<std::wstring, std::string>> rows = {
        {L"IsAutomatic=\"0\" CashierName=\"c\" CashierINN=\"1\"", "No such node (<xmlattr>.AgentTypes)"},
        {L"AgentTypes=\"\" CashierName=\"c\" CashierINN=\"1\"", "No such node (<xmlattr>.IsAutomatic)"},
        {L"AgentTypes=\"\" IsAutomatic=\"0\" CashierINN=\"1\"", "No such node (<xmlattr>.CashierName)"},
        {L"AgentTypes=\"\" IsAutomatic=\"0\" CashierName=\"c\"", "No such node (<xmlattr>.CashierINN)"},
        {L"IsAutomatic=\"0\" CashierINN=\"1\"", "No such node (<xmlattr>.AgentTypes)"},
        {L"IsAutomatic=\"x\"", "No such node (<xmlattr>.AgentTypes)"},
        {L"Fiscal=\"1\"", "No such node (<xmlattr>.AgentTypes)"},
    };
    for (const auto& [attributes, message] : rows) {
        SCOPED_TRACE(message);
        try {
            read(attributes);
            ADD_FAILURE() << "accepted";
        } catch (const ptree_bad_path& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // A bad IsAutomatic is reported before a missing cashier.
    EXPECT_THROW(read(L"AgentTypes=\"\" IsAutomatic=\"x\""), ptree_bad_data);
}

} // namespace
