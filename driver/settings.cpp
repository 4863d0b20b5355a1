// Connection settings: SetParameter, the Settings XML of GetParameters, Open.
#include <functional>
#include <list>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "addin/text.h"
#include "driver/arguments.h"
#include "driver/proto.h"
#include "driver/xml.h"

namespace ostrel::proto {

namespace {

// Keeps the four connection settings, describes them to 1C as XML and opens the device with them.
// SetParameter stores one value per call in the device's settings, and Open reads them from there,
// refusing until all four have been stored. The descriptions and the rows that accept values are
// separate lists, so a new setting has to be added to both.
struct setting_row {
    std::wstring_view name;
    ctp::param_type type;
    // Stores the value; false when the value is refused and nothing was stored.
    std::function<bool()> setter;
};

// The order here counts inside a group: get_parameters sorts the captions but keeps the members of
// a group as listed, host before port.
std::list<setting_description> connection_setting_descriptions() {
    auto setting = [](const wchar_t* name, const wchar_t* caption, const wchar_t* description,
                      const wchar_t* type, const wchar_t* group) {
        setting_description item;
        item.Name = name;
        item.Caption = caption;
        item.Description = description;
        item.TypeValue = type;
        item.page_caption = L"Подключение";
        item.group_caption = group;
        return item;
    };
    return {
        setting(L"host", L"host", L"IP адрес устройства", L"String", L"адрес"),
        setting(L"port", L"IP порт", L"IP порт устройства", L"Number", L"адрес"),
        setting(L"login", L"логин", L"логин пользователя", L"String", L"аккаунт"),
        setting(L"password", L"пароль", L"пароль пользователя", L"String", L"аккаунт"),
    };
}

// Makes a copy that the settings own. Empty text is stored too and then counts as present when
// open checks the settings.
bool store(std::optional<std::wstring>& setting, const tVariant& value) {
    setting = std::wstring(raw::text(value));
    return true;
}

} // namespace

// Expects the name in args[0] and the value in args[1]; the count is not looked at. The name must
// match a row exactly, including case.
bool proto_invoke::set_parameter(tVariant* args, std::int32_t) {
    const auto name = raw::text(args[0]);
    const tVariant& value = args[1];
    connection_settings& settings = device->settings;
    // The setters capture locals by reference, so the rows must not outlive this call.
    const setting_row rows[] = {
        {L"host", 2, [&] { return store(settings.host, value); }},
        {L"port", 1,
         [&] {
             // 0 would let the system choose and the low 16 bits of a larger
             // value name another port: the login would go to whatever listens.
             if (value.lVal < 1 || value.lVal > 65535)
                 return false;
             settings.port = value.lVal;
             return true;
         }},
        {L"login", 2, [&] { return store(settings.login, value); }},
        {L"password", 2, [&] { return store(settings.password, value); }},
        {L"Boolean", 0, nullptr},
        {L"EquipmentType", 2, nullptr},
    };
    for (const setting_row& row : rows) {
        if (row.name != name)
            continue;
        // Has to come before the setter: the port's reads lVal without looking at the variant's
        // type itself.
        if (ctp::type_mismatch(row.type, value))
            return false;
        // A row without a setter accepts a value of the right type and stores nothing.
        return !row.setter || row.setter();
    }
    return false;
}

// Optional fields that are unset leave no attribute at all. The page and group captions are not
// written here, since get_parameters turns them into the enclosing elements.
void put_setting(const setting_description& setting, wptree& node) {
    put_wstring(node, L"<xmlattr>.Name", setting.Name);
    put_wstring(node, L"<xmlattr>.Caption", setting.Caption);
    if (setting.Description)
        put_wstring(node, L"<xmlattr>.Description", *setting.Description);
    put_wstring(node, L"<xmlattr>.TypeValue", setting.TypeValue);
    if (setting.FieldFormat)
        put_wstring(node, L"<xmlattr>.FieldFormat", *setting.FieldFormat);
    if (setting.DefaultValue)
        put_wstring(node, L"<xmlattr>.DefaultValue", *setting.DefaultValue);
    if (setting.ReadOnly)
        put_bool(node, L"<xmlattr>.ReadOnly", *setting.ReadOnly);
    if (setting.choice_list && !setting.choice_list->empty()) {
        wptree& list = node.add_child(L"ChoiceList", wptree());
        // Values count from 0 in list order, so three choices get 0, 1 and 2.
        std::int32_t position = 0;
        for (const std::wstring& item : *setting.choice_list) {
            wptree& entry = list.add_child(L"Item", wptree(item));
            put_long(entry, L"<xmlattr>.Value", position++);
        }
    }
}

bool proto_invoke::get_parameters(tVariant* args) {
    // Must live until the tree is built, because the map below holds pointers into this list.
    const std::list<setting_description> settings = connection_setting_descriptions();

    // Pages and groups in the order of their captions' code units.
    std::map<std::wstring, std::map<std::wstring, std::vector<const setting_description*>>> pages;
    // A missing caption is filed under the empty string, which sorts first and gives an element
    // without a Caption. With the present list there is one page, holding "адрес" before "аккаунт"
    // because "д" sorts before "к".
    for (const setting_description& setting : settings)
        pages[setting.page_caption.value_or(std::wstring())][setting.group_caption.value_or(std::wstring())]
            .push_back(&setting);

    wptree tree;
    wptree& root = tree.add_child(L"Settings", wptree());
    for (const auto& [page_caption, groups] : pages) {
        // add_child appends a new sibling each time, whereas a put would write into the first Page
        // again.
        wptree& page = root.add_child(L"Page", wptree());
        if (!page_caption.empty())
            put_wstring(page, L"<xmlattr>.Caption", page_caption);
        for (const auto& [group_caption, members] : groups) {
            wptree& group = page.add_child(L"Group", wptree());
            if (!group_caption.empty())
                put_wstring(group, L"<xmlattr>.Caption", group_caption);
            for (const setting_description* setting : members)
                put_setting(*setting, group.add_child(L"Parameter", wptree()));
        }
    }
    ctp::assign_xml(args[0], memory, write_xml_text(tree));
    return true;
}

bool proto_invoke::open(tVariant* args) {
    const connection_settings& settings = device->settings;
    // Returns before the device is contacted and leaves args[0] untouched.
    if (!settings.host || !settings.port || !settings.login || !settings.password)
        return false;
    // SetParameter keeps the port within 1 to 65535.
    process::parameters parameters{text::to_utf8(*settings.host), static_cast<std::uint16_t>(*settings.port),
                                   text::to_utf8(*settings.login), text::to_utf8(*settings.password)};
    process::device_handle handle = device->open(std::move(parameters));
    // As an unsigned number the DeviceID's text is digits only, with no minus sign.
    const auto number = static_cast<std::uint32_t>(std::get<0>(handle));
    raw::assign_text(args[0], memory, std::to_wstring(number));
    // 1C holds the DeviceID now; until here a failure unregisters the device.
    std::get<1>(handle).release();
    return true;
}

} // namespace ostrel::proto
