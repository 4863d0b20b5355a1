// ParametersFiscal, the fiscalisation parameters 1C gives OperationFN. Read
// only to refuse malformed input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace ostrel::kkm {

// Plain value record that owns its strings, so it stays valid after the XML tree is gone. The type
// of a field mirrors how parse_parameters_fiscal reads it: std::optional for what may be absent, a
// bare type for what must be present. Changing a field from one to the other means changing its
// reader too.
struct parameters_fiscal {
    std::optional<std::wstring> kkt_number;
    std::optional<std::wstring> kkt_serial_number;
    std::optional<std::wstring> firmware_version;
    std::optional<bool> fiscal;
    std::optional<std::wstring> ffd_version_fn;
    std::optional<std::wstring> ffd_version_kkt;
    std::optional<std::wstring> fn_serial_number;
    std::optional<std::wstring> document_number;
    std::optional<std::wstring> date_time;
    std::optional<std::wstring> company_name;
    std::optional<std::wstring> inn;
    std::optional<std::wstring> sale_address;
    std::optional<std::wstring> sale_location;
    std::optional<std::wstring> taxation_systems;
    std::optional<bool> is_offline;
    std::optional<bool> is_encrypted;
    std::optional<bool> is_service;
    std::optional<bool> is_excisable;
    std::optional<bool> is_gambling;
    std::optional<bool> is_lottery;
    // Not optional because the parser raises when the attribute is missing; an empty string here
    // means that it was sent empty.
    std::wstring agent_types;
    std::optional<bool> bso_sing;
    std::optional<bool> is_online_only;
    std::optional<bool> is_automatic_printer;
    // The initialiser gives a default-constructed record a defined value; after parsing it holds
    // what was sent, so false then is an explicit answer and not a gap.
    bool is_automatic = false;
    std::optional<std::wstring> automatic_number;
    std::optional<std::wstring> ofd_company;
    std::optional<std::wstring> ofd_company_inn;
    std::optional<std::wstring> fns_url;
    std::optional<std::wstring> sender_email;
    // This and the INN below are required, whereas in a check's parameters only the cashier's name
    // is.
    std::wstring cashier_name;
    std::wstring cashier_inn;
    // Optional keeps an absent code apart from a code of 0.
    std::optional<std::int32_t> registration_reason_code;
    std::optional<std::wstring> registration_label_codes;
};

// node: the ParametersFiscal element. Raises ptree_bad_path for a missing
// required attribute and ptree_bad_data for an unconvertible IsAutomatic.
parameters_fiscal parse_parameters_fiscal(const boost::property_tree::wptree& node);

} // namespace ostrel::kkm
