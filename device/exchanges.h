// Request writers and answer readers of the shift, check and document
// exchanges, apart from the printer so that a request body can be built (and
// fuzzed) without sending it.
#pragma once

#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "device/results.h"
#include "driver/documents/check.h"

namespace ostrel::process {

// Writes the children of the "FiscalCheck" element that follow "User" and
// "Password". Refuses the check with an exception before anything is written
// that the register could misread: an operation type other than 1 to 4, a
// VAT rate without a leading number, a discount on a quantity of 0, a
// quantity or an amount that the request cannot carry.
void put_fiscal_check(boost::property_tree::ptree& element, const kkm::check& check);

// Appends one "Barcode" under parent, or nothing for a missing or unknown Type.
void put_barcode(boost::property_tree::ptree& parent, const kkm::details::barcode& barcode);

void put_payments(const kkm::details::payments& payments, boost::property_tree::ptree& element);
// Nothing for an empty amount, one below 0.01 or one that is not a number.
void put_payment(boost::property_tree::ptree& payments, const std::optional<double>& amount, int type);

std::string vat_name_utf8();

// put_money for an amount that the request must carry exactly: an infinite
// amount, one whose hundredths do not fit the signed 64-bit "Bills", or a
// negative one with hundredths (which put_money would drop) raises
// std::range_error instead of reaching the register as another amount.
void put_exact_money(boost::property_tree::ptree& node, double amount);

check_counters parse_check_counters(const boost::property_tree::wptree& counter);

} // namespace ostrel::process
