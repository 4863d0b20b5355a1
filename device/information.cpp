/*
 * Asks the register for its identity and for its current state, each in an exchange of its own.
 * The async method sends a request that holds only the credentials, and the matching parse step
 * fills the cached results when the answer comes. A caller that needs both chains them, because
 * each exchange reports its end through its own completion.
 */
#include "device/answer.h"
#include "device/printer.h"
#include "driver/xml.h"

namespace ostrel::process {

namespace pt = boost::property_tree;

void printer::async_information(const completion& done) {
    auto context = make_request(request_tree("Information"), done);
    send(std::move(context),
         [self = shared_from_this()](const pt::wptree& answer) { self->parse_information(answer); });
}

void printer::async_current_status(const completion& done) {
    auto context = make_request(request_tree("Status"), done);
    send(std::move(context),
         [self = shared_from_this()](const pt::wptree& answer) { self->parse_status(answer); });
}

// The fields are required: a missing one raises from get, and as the result is moved in only at
// the end, the cached one then stays unchanged.
void printer::parse_information(const pt::wptree& answer) {
    const pt::wptree& element = child_or_throw(answer, L"Information");
    if (check_errorcode(element))
        return;

    auto text = [&element](const wchar_t* name) { return element.get<std::wstring>(name); };
    information_result info;
    // The text that means "nothing" depends on the field, so the helper has to match it: Port goes
    // through the zero form, Ip beside it through the dash form.
    info.rnm = empty_if_zero(text(L"Rnm"));
    info.tnm = empty_if_zero(text(L"Tnm"));
    info.snm = empty_if_zero(text(L"Snm"));
    info.pos_title = empty_if_dash(text(L"PosTitle"));
    info.pos_address = empty_if_dash(text(L"PosAddress"));
    info.org_title = empty_if_dash(text(L"OrgTitle"));
    info.org_address = empty_if_dash(text(L"OrgAddress"));
    info.biniin = empty_if_zero(text(L"Biniin"));
    info.okved = empty_if_dash(text(L"Okved"));
    info.domain_type = empty_if_dash(text(L"DomainType"));
    info.inm = empty_if_zero(text(L"Inm"));
    info.ip = empty_if_dash(text(L"Ip"));
    info.port = empty_if_zero(text(L"Port"));
    results_.information = std::move(info);
}

// One missing or unreadable required field raises and discards the whole status; no partly filled
// one reaches the cache.
void printer::parse_status(const pt::wptree& answer) {
    const pt::wptree& element = child_or_throw(answer, L"Status");
    if (check_errorcode(element))
        return;

    status_result status;
    status.demo_mode = element.get<bool>(L"Demomode", classic_translator<bool>());
    status.mode = element.get<bool>(L"Mode", classic_translator<bool>());
    status.registration = element.get<bool>(L"Registration", classic_translator<bool>());
    status.shift_open = element.get<bool>(L"Shiftopen", classic_translator<bool>());
    status.shift_number = element.get<std::int32_t>(L"Shiftnumber", classic_translator<std::int32_t>());
    status.ticket_number = element.get<std::int32_t>(L"Ticketnumber", classic_translator<std::int32_t>());
    status.document_number = element.get<std::int32_t>(L"Documentnumber", classic_translator<std::int32_t>());
    status.check_number = element.get<std::int32_t>(L"Checknumber", classic_translator<std::int32_t>());
    status.paper_present = element.get<bool>(L"Paperpresent", classic_translator<bool>());
    // The one part that may be absent: a missing Backlog reaches parse_backlog as an empty
    // optional instead of raising here.
    status.backlog = parse_backlog(element.get_child_optional(L"Backlog"));
    status.cash_balance = element.get<double>(L"Cashbalance", classic_translator<double>());
    results_.status = status;
}

} // namespace ostrel::process
