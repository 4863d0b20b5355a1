// What the register's answers yield: one record per kind of answer, as the
// printer keeps them in its cache and hands them to the driver interface.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace ostrel::process {

// Documents the register has not yet passed on to the fiscal data operator.
struct backlog {
    std::int32_t counter = 0;
    std::int32_t first_number = 0;
    boost::posix_time::ptime first_date_time; // not-a-date-time without a Backlog element
};

struct information_result {
    std::wstring rnm;
    std::wstring tnm;
    std::wstring snm;
    std::wstring pos_title;
    std::wstring pos_address;
    std::wstring org_title;
    std::wstring org_address;
    std::wstring biniin;
    std::wstring okved;
    std::wstring domain_type;
    std::wstring inm;
    std::wstring ip;
    std::wstring port;
};

struct status_result {
    bool demo_mode = false;
    bool mode = false;
    bool registration = false;
    bool shift_open = false;
    std::int32_t shift_number = 0;
    std::int32_t ticket_number = 0;
    std::int32_t document_number = 0;
    std::int32_t check_number = 0;
    bool paper_present = false;
    ostrel::process::backlog backlog;
    double cash_balance = 0.0;
};

struct kkm_info_result {
    information_result information;
    status_result status;
};

struct open_shift_result {
    std::int32_t shift_number = 0;
    boost::posix_time::ptime date_time;
};

// The register sends no correction figures; those two stay 0.
struct check_counters {
    std::int32_t check_count = 0;
    double total_checks_amount = 0.0;
    std::int32_t correction_check_count = 0;
    double total_correction_checks_amount = 0.0;
};

struct close_shift_result {
    std::int32_t shift_number = 0;
    std::int32_t ticket_number = 0;
    std::int32_t document_number = 0;
    boost::posix_time::ptime date_time;
    double cash_balance = 0.0;
    std::array<check_counters, 4> counters{};
    ostrel::process::backlog backlog;
};

struct process_check_result {
    std::int32_t shift_number = 0;
    std::int32_t ticket_number = 0;
    std::int32_t check_number = 0;
    std::wstring fiscal_sign;
    boost::posix_time::ptime date_time;
};

} // namespace ostrel::process
