/*
 * Opens and closes the shift on the register and prints the report that leaves it open to no
 * cached record. Each request builds its tree, wraps it with the completion and sends it together
 * with the parse step for its answer. The two parse steps fill a local record and store it last,
 * so an answer that fails halfway leaves the cached one untouched.
 */
#include "device/answer.h"
#include "device/exchanges.h"
#include "device/printer.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

// A missing or unreadable attribute throws, which abandons the whole close-shift answer.
check_counters parse_check_counters(const pt::wptree& counter) {
    check_counters result;
    result.check_count =
        counter.get<std::int32_t>(L"<xmlattr>.CheckCount", classic_translator<std::int32_t>());
    result.total_checks_amount =
        counter.get<double>(L"<xmlattr>.TotalChecksAmount", classic_translator<double>());
    return result;
}

void printer::async_open_shift(const completion& done) {
    auto context = make_request(request_tree("OpenShift"), done);
    // The captured pointer keeps the printer alive until the parse step is released.
    send(std::move(context),
         [self = shared_from_this()](const pt::wptree& answer) { self->parse_open_shift(answer); });
}

void printer::async_close_shift(const completion& done) {
    auto tree = request_tree("Report");
    // Adds a child element, not an attribute. Type 0 has its answer read as a shift closing;
    // async_report sends the same root with 1 and checks only the error code.
    tree.get_child("Report").add("Type", 0);
    auto context = make_request(tree, done);
    send(std::move(context),
         [self = shared_from_this()](const pt::wptree& answer) { self->parse_close_shift(answer); });
}

void printer::async_report(const completion& done) {
    auto tree = request_tree("Report");
    tree.get_child("Report").add("Type", 1);
    auto context = make_request(tree, done);
    send(std::move(context), check_answer(L"Report"));
}

void printer::parse_open_shift(const pt::wptree& answer) {
    const pt::wptree& element = child_or_throw(answer, L"OpenShift");
    if (check_errorcode(element))
        return;

    open_shift_result shift;
    shift.shift_number = element.get<std::int32_t>(L"ShiftNumber", classic_translator<std::int32_t>());
    shift.date_time = element.get<boost::posix_time::ptime>(L"<xmlattr>.DateTime", ptime_translator{});
    results_.open_shift = shift;
}

void printer::parse_close_shift(const pt::wptree& answer) {
    const pt::wptree& element = child_or_throw(answer, L"Report");
    if (check_errorcode(element))
        return;

    close_shift_result shift;
    shift.shift_number = element.get<std::int32_t>(L"ShiftNumber", classic_translator<std::int32_t>());
    shift.ticket_number = element.get<std::int32_t>(L"Ticketnumber", classic_translator<std::int32_t>());
    shift.document_number = element.get<std::int32_t>(L"Documentnumber", classic_translator<std::int32_t>());
    shift.date_time = element.get<boost::posix_time::ptime>(L"<xmlattr>.DateTime", ptime_translator{});
    shift.cash_balance = element.get<double>(L"CashBalance", classic_translator<double>());

    // Attributes of Counters sit in its first child, so they take the place of
    // the first entry, which then fails to read.
    const pt::wptree& counters = element.get_child(L"Counters");
    // Guards the loop below from stepping past the end: three children throw here, while of five
    // the last is ignored.
    if (counters.size() < shift.counters.size())
        throw pt::ptree_bad_path("Counters holds fewer than four entries",
                                 pt::wptree::path_type(L"Counters"));
    auto child = counters.begin();
    // Entries are matched by position alone; their element names are not looked at.
    for (auto& entry : shift.counters)
        entry = parse_check_counters((child++)->second);

    // Backlog may be absent, unlike the fields above, whose absence throws.
    shift.backlog = parse_backlog(element.get_child_optional(L"Backlog"));
    results_.close_shift = shift;
}

} // namespace ostrel::process
