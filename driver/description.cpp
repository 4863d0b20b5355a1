// The answers that need no device: the driver's description and the line
// length.
#include <iomanip>

#include "addin/log.h"
#include "driver/arguments.h"
#include "driver/proto.h"
#include "driver/xml.h"

namespace ostrel::proto {

namespace {

// Starts with a space because get_description appends it straight to the text, giving
// "контрольно-кассовая машина ostrel протокол-3.0".
constexpr std::wstring_view protocol_suffix = L" протокол-3.0";
constexpr std::int32_t line_length = 42;

} // namespace

driver_description default_driver_description() {
    driver_description description;
    description.Name = L"Острел";
    description.Description = L"контрольно-кассовая машина ostrel";
    description.EquipmentType = L"ККТ";
    description.IntegrationComponent = false;
    description.DriverVersion = L"1.0.12";
    // An empty string, not an absent value: the optional holds something, so
    // put_driver_description still writes a DownloadURL attribute, with no text in it.
    description.DownloadURL = std::wstring();
    description.LogIsEnabled = false;
    return description;
}

// LogIsEnabled comes before DownloadURL in the text, unlike in the record.
void put_driver_description(const driver_description& description, wptree& node) {
    put_wstring(node, L"<xmlattr>.Name", description.Name);
    put_wstring(node, L"<xmlattr>.Description", description.Description);
    put_wstring(node, L"<xmlattr>.EquipmentType", description.EquipmentType);
    put_bool(node, L"<xmlattr>.IntegrationComponent", description.IntegrationComponent);
    put_wstring(node, L"<xmlattr>.DriverVersion", description.DriverVersion);
    put_bool(node, L"<xmlattr>.LogIsEnabled", description.LogIsEnabled);
    if (description.DownloadURL)
        put_wstring(node, L"<xmlattr>.DownloadURL", *description.DownloadURL);
}

// The suffix goes onto a local copy, so default_driver_description() itself keeps returning the
// text without it. The node reference points into tree, which therefore has to outlive the filling
// and the conversion to text. args[0] is written last, after the XML is complete.
bool proto3_invoke::get_description(tVariant* args) {
    driver_description description = default_driver_description();
    description.Description += protocol_suffix;
    wptree tree;
    wptree& node = tree.add_child(L"DriverDescription", wptree());
    put_driver_description(description, node);
    ctp::assign_xml(args[0], memory, write_xml_text(tree));
    return true;
}

// The DeviceID is logged but not looked up, so an unknown one also gets 42 instead of an error.
std::int32_t proto_device::get_line_length(std::wstring_view device_id) {
    OSTREL_LOG(debug) << L"function: ostrel::proto::proto_device::get_line_length " << std::quoted(device_id);
    return line_length;
}

} // namespace ostrel::proto
