/*
 * Builds the table of methods that the component offers to 1C: names in two languages, parameter
 * lists, result types and the handlers that run them. method_table collects one entry from each
 * descriptor function. When called, a handler reads its input variants, passes them to the invoke
 * object or its device, writes any output variants and then sets the result. The handlers share
 * the invoke object through a captured pointer, so it must outlive the table. They catch nothing,
 * so an exception leaves the handler before the result is set.
 */
#include "driver/proto.h"

#include <utility>

#include "driver/arguments.h"
#include "driver/xml.h"

namespace ostrel::proto {

namespace {

// Type codes used for both parameters and results in the entries below. XML travels as text but
// has a code of its own, so a parameter's description shows which strings hold documents.
constexpr ctp::param_type boolean_type = 0;
constexpr ctp::param_type integer_type = 1;
constexpr ctp::param_type string_type = 2;
constexpr ctp::param_type xml_type = 3;
constexpr ctp::param_type number_type = 4;
// Used for a value whose type is not fixed in advance, as in SetParameter.
constexpr ctp::param_type any_type = 5;

// The number handler 1 returns as is, without asking the device.
constexpr std::int32_t interface_revision = 3003;
constexpr std::wstring_view test_description = L"Здесь должно быть описание результата выполнения теста";

// Describes one parameter. Parameters are inputs unless out is given, so an output must pass true
// explicitly.
ctp::param_item param(std::wstring_view name_en, std::wstring_view name_ru, ctp::param_type type,
                      bool out = false) {
    ctp::param_item item;
    item.name_en = name_en;
    item.name_ru = name_ru;
    item.value = false;
    item.type = type;
    // The flag is stored as a number, hence the conversion to 1 or 0.
    item.out = out ? 1 : 0;
    return item;
}

ctp::param_item device_id_param() {
    return param(L"DeviceID", L"ИДУстройства", string_type);
}

// The common shape of three values: device id, input XML, output XML. shift_handler relies on this
// order, reading indexes 0 and 1 and writing index 2, so a change here must be matched there and
// in status_of_settlements.
std::vector<ctp::param_item> shift_params() {
    return {device_id_param(), param(L"InputParameters", L"ВходныеПараметры", xml_type),
            param(L"OutputParameters", L"ВыходныеПараметры", xml_type, true)};
}

// Builds an entry for a method that returns a value. params and handler are taken by value and
// moved in, which spares a second copy.
ctp::method_item method(std::wstring_view name_en, std::wstring_view name_ru, ctp::param_type result_type,
                        std::uint8_t number, std::vector<ctp::param_item> params,
                        ctp::method_handler handler) {
    ctp::method_item item;
    item.name_en = name_en;
    item.name_ru = name_ru;
    item.result_type = result_type;
    // Set for every entry, because each handler in this table stores a result.
    item.has_result = 1;
    item.params = std::move(params);
    // Kept equal to the entry's place in method_table, counted from 1.
    item.number = number;
    item.handler = std::move(handler);
    return item;
}

} // namespace

// Returns the complete table by value. The entries are pushed in the order of their numbers, so
// number n sits at index n - 1: GetLastError has number 3 and index 2. A new method should keep
// both in step.
std::vector<ctp::method_item> proto3_desc::method_table(proto3_invoke* invoke) {
    std::vector<ctp::method_item> table;
    // Room for the 24 entries below, so the pushes do not reallocate.
    table.reserve(25);
    // The descriptor lives only for this call. That is why the handlers capture a copy of the
    // invoke pointer and not this, which would dangle once the table is returned.
    proto3_desc desc(invoke);
    table.push_back(desc.get_interface_revision());
    table.push_back(desc.get_description());
    table.push_back(desc.get_last_error());
    table.push_back(desc.get_parameters());
    table.push_back(desc.get_additional_actions());
    table.push_back(desc.do_additional_action());
    table.push_back(desc.device_test());
    table.push_back(desc.set_parameter());
    table.push_back(desc.open());
    table.push_back(desc.close());
    table.push_back(desc.get_data_kkt());
    table.push_back(desc.operation_fn());
    table.push_back(desc.open_shift());
    table.push_back(desc.close_shift());
    table.push_back(desc.process_check());
    table.push_back(desc.process_correction_check());
    table.push_back(desc.print_text_document());
    table.push_back(desc.cash_in_outcome());
    table.push_back(desc.print_x_report());
    table.push_back(desc.print_check_copy());
    table.push_back(desc.get_current_status());
    table.push_back(desc.status_of_settlements());
    table.push_back(desc.open_cash_drawer());
    table.push_back(desc.get_line_length());
    return table;
}

// 1
ctp::method_item proto3_desc::get_interface_revision() {
    // Needs no parameters and no state, so its handler captures nothing and ignores its first two
    // arguments.
    return method(
        L"GetInterfaceRevision", L"ПолучитьРевизиюИнтерфейса", integer_type, 1, {},
        [](tVariant*, std::int32_t, raw::result_ref result) { raw::set_long(result, interface_revision); });
}

// 2
ctp::method_item proto3_desc::get_description() {
    // Uses the proto3 pointer, since the description comes from proto3_invoke; the XML goes out
    // through the first parameter, and the result tells whether it was produced.
    return method(L"GetDescription", L"ПолучитьОписание", boolean_type, 2,
                  {param(L"DriverDescription", L"ОписаниеДрайвера", xml_type, true)},
                  [invoke = invoke3](tVariant* params, std::int32_t, raw::result_ref result) {
                      bool done = invoke->get_description(params);
                      raw::set_bool(result, done);
                  });
}

// 3
ctp::method_item proto_desc::get_last_error() {
    // One of the two methods whose result is an integer and not a success flag, so it is stored
    // with set_long.
    return method(L"GetLastError", L"ПолучитьОшибку", integer_type, 3,
                  {param(L"ErrorDescription", L"ОписаниеОшибки", string_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      // This call also fills params[0] with the description, so code and text come
                      // from the same recorded error.
                      std::int32_t code = invoke->get_last_error(params);
                      raw::set_long(result, code);
                  });
}

// 4
ctp::method_item proto_desc::get_parameters() {
    // The handler passes the whole argument array on; get_parameters does the reading and writing
    // of variants.
    return method(L"GetParameters", L"ПолучитьПараметры", boolean_type, 4,
                  {param(L"DriverDescription", L"ОписаниеДрайвера", xml_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      bool done = invoke->get_parameters(params);
                      raw::set_bool(result, done);
                  });
}

// 5
ctp::method_item proto_desc::get_additional_actions() {
    // There are no additional actions to offer: the answer is success with an empty text, set
    // without touching the device.
    return method(L"GetAdditionalActions", L"ПолучитьДополнительныеДействия", boolean_type, 5,
                  {param(L"DeviceID", L"ИДУстройства", xml_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      raw::assign_text(params[0], invoke->memory, std::wstring_view());
                      raw::set_bool(result, true);
                  });
}

// 6
ctp::method_item proto_desc::do_additional_action() {
    // The counterpart of the empty action list: any action name is answered with false. The name
    // is not read and no error is recorded here.
    return method(L"DoAdditionalAction", L"ВыполнитьДополнительноеДействие", boolean_type, 6,
                  {param(L"ActionName", L"ИмяДействия", string_type)},
                  [](tVariant*, std::int32_t, raw::result_ref result) { raw::set_bool(result, false); });
}

// 7
ctp::method_item proto_desc::device_test() {
    // Answers with a fixed text and success; nothing is sent to the device.
    return method(L"DeviceTest", L"ТестУстройства", boolean_type, 7,
                  {param(L"Description", L"Описание", string_type, true),
                   param(L"DemoModeIsActivated", L"АктивированДемоРежим", string_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      raw::assign_text(params[0], invoke->memory, test_description);
                      // The second output is declared in the table, so it is cleared to keep the
                      // caller from seeing its old content.
                      raw::clear(params[1]);
                      raw::set_bool(result, true);
                  });
}

// 8
ctp::method_item proto_desc::set_parameter() {
    // The value may come as a number, a string or another variant type, so the raw variants and
    // their count go to set_parameter, which interprets them.
    return method(L"SetParameter", L"УстановитьПараметр", boolean_type, 8,
                  {param(L"Name", L"Имя", string_type), param(L"Value", L"Значение", any_type)},
                  [invoke = invoke](tVariant* params, std::int32_t count, raw::result_ref result) {
                      bool done = invoke->set_parameter(params, count);
                      raw::set_bool(result, done);
                  });
}

// 9
ctp::method_item proto_desc::open() {
    // DeviceID is an output here, unlike in the methods below, which take it back as their first
    // input. A caller therefore opens first and passes on the id it was given.
    return method(L"Open", L"Подключить", boolean_type, 9,
                  {param(L"DeviceID", L"ИДУстройства", string_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      bool done = invoke->open(params);
                      raw::set_bool(result, done);
                  });
}

// 10
ctp::method_item proto_desc::close() {
    return method(L"Close", L"Отключить", boolean_type, 10, {device_id_param()},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      // No status is taken from close, so the handler reports true whenever the
                      // call returns normally.
                      invoke->device->close(device_id);
                      raw::set_bool(result, true);
                  });
}

// 11
ctp::method_item proto_desc::get_data_kkt() {
    // The device either returns the table as text or raises; there is no false answer from this
    // handler.
    return method(L"GetDataKKT", L"ПолучитьПараметрыККТ", boolean_type, 11,
                  {device_id_param(), param(L"TableParametersKKT", L"ТаблицаПараметровККТ", xml_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      std::vector<wchar_t> text = invoke->device->get_data_kkt(device_id);
                      // Written only after the device has answered, so a failed query leaves the
                      // output parameter as it was.
                      ctp::assign_xml(params[1], invoke->memory, text);
                      raw::set_bool(result, true);
                  });
}

// 12
ctp::method_item proto_desc::operation_fn() {
    // Indexes follow the declared list: 0 is the device id, 1 the operation type, 2 the
    // fiscalisation XML.
    return method(L"OperationFN", L"ОперацияФН", boolean_type, 12,
                  {device_id_param(), param(L"OperationType", L"ТипОперации", integer_type),
                   param(L"ParametersFiscal", L"ПараметрыФискализации", xml_type)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      // The XML is parsed before the device is called, so text that cannot be
                      // parsed stops the operation before it starts.
                      wptree tree = raw::tree(params[2]);
                      bool done = invoke->device->operation_fn(device_id, params[1].lVal, tree);
                      raw::set_bool(result, done);
                  });
}

namespace {

// Makes the handler for OpenShift, CloseShift and GetCurrentStatus, which differ only in the
// device method called. The operation is a pointer to a member of the device that takes an id and
// a tree and returns text. It fits only methods declared with shift_params.
template <class Operation>
ctp::method_handler shift_handler(proto3_invoke* invoke, Operation operation) {
    // Both captures are copies, so the handler stays usable after this function returns, as long
    // as the invoke object lives.
    return [invoke, operation](tVariant* params, std::int32_t, raw::result_ref result) {
        auto device_id = raw::text(params[0]);
        wptree tree = raw::tree(params[1]);
        // invoke->device is declared as a more general type. The unchecked cast is valid because
        // the invoke object of this table is a proto3_invoke, and it would be undefined for any
        // other kind of device.
        auto* device = static_cast<proto3_device*>(invoke->device);
        // The parentheses are required, as the call operator binds tighter than ->*.
        std::vector<wchar_t> text = (device->*operation)(device_id, tree);
        // Reached only when the operation returned; if it raised, neither the output nor the
        // result is written.
        ctp::assign_xml(params[2], invoke->memory, text);
        raw::set_bool(result, true);
    };
}

} // namespace

// 13
ctp::method_item proto3_desc::open_shift() {
    // Takes the device's answer through shift_handler, so it reports true or raises, and never
    // returns false.
    return method(L"OpenShift", L"ОткрытьСмену", boolean_type, 13, shift_params(),
                  shift_handler(invoke3, &proto3_device::open_shift));
}

// 14
ctp::method_item proto3_desc::close_shift() {
    return method(L"CloseShift", L"ЗакрытьСмену", boolean_type, 14, shift_params(),
                  shift_handler(invoke3, &proto3_device::close_shift));
}

// 15
ctp::method_item proto3_desc::process_check() {
    // The one check method with the Electronically flag, which shifts the XML input to index 2 and
    // the output to index 3. Reading those variants is left to process_check.
    return method(L"ProcessCheck", L"СформироватьЧек", boolean_type, 15,
                  {device_id_param(), param(L"Electronically", L"Электронно", boolean_type),
                   param(L"CheckPackage", L"ДанныеЧека", xml_type),
                   param(L"DocumentOutputParameters", L"ВыходныеПараметрыДокумента", xml_type, true)},
                  [invoke = invoke3](tVariant* params, std::int32_t, raw::result_ref result) {
                      bool done = invoke->process_check(params);
                      raw::set_bool(result, done);
                  });
}

// 16
ctp::method_item proto3_desc::process_correction_check() {
    // Has no Electronically parameter, so the package is at index 1 and the output at index 2, one
    // lower than in ProcessCheck.
    return method(L"ProcessCorrectionCheck", L"СформироватьЧекКоррекции", boolean_type, 16,
                  {device_id_param(), param(L"CheckPackage", L"ДанныеЧека", xml_type),
                   param(L"DocumentOutputParameters", L"ВыходныеПараметрыДокумента", xml_type, true)},
                  [invoke = invoke3](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      wptree tree = raw::tree(params[1]);
                      // Filled by the device through a reference, since the return value is
                      // already used for success or failure.
                      std::vector<wchar_t> text;
                      auto* device = static_cast<proto3_device*>(invoke->device);
                      bool done = device->process_correction_check(device_id, tree, text);
                      // On false the output parameter is left untouched, so a caller must check
                      // the result before reading it.
                      if (done)
                          ctp::assign_xml(params[2], invoke->memory, text);
                      raw::set_bool(result, done);
                  });
}

// 17
ctp::method_item proto_desc::print_text_document() {
    // The argument count is passed along with the variants, as in SetParameter; most handlers here
    // ignore it because their lists are fixed.
    return method(L"PrintTextDocument", L"НапечататьТекстовыйДокумент", boolean_type, 17,
                  {device_id_param(), param(L"DocumentPackage", L"ДанныеДокумента", xml_type)},
                  [invoke = invoke](tVariant* params, std::int32_t count, raw::result_ref result) {
                      bool done = invoke->print_text_document(params, count);
                      raw::set_bool(result, done);
                  });
}

// 18
ctp::method_item proto_desc::cash_in_outcome() {
    // Pays cash in or out. One method serves both directions, so the device needs the input XML as
    // well as the amount.
    return method(L"CashInOutcome", L"НапечататьЧекВнесенияВыемки", boolean_type, 18,
                  {device_id_param(), param(L"InputParameters", L"ВходныеПараметры", xml_type),
                   param(L"Amount", L"Сумма", number_type)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      wptree tree = raw::tree(params[1]);
                      double amount = 0.0;
                      // 1C may send a whole sum as an integer and a fractional one as a double, so
                      // both are accepted: an I4 of 500 becomes 500.0 and an R8 of 150.75 is used
                      // as it is. The variant's type must be tested first, because lVal and dblVal
                      // share storage. For other types the amount stays 0.0.
                      if (params[2].vt == VTYPE_I4)
                          amount = static_cast<double>(params[2].lVal);
                      else if (params[2].vt == VTYPE_R8)
                          amount = params[2].dblVal;
                      bool done = invoke->device->cash_in_outcome(device_id, tree, amount);
                      raw::set_bool(result, done);
                  });
}

// 19
ctp::method_item proto_desc::print_x_report() {
    // Takes input XML but has no output parameter; the caller learns only whether the report
    // succeeded.
    return method(L"PrintXReport", L"НапечататьОтчетБезГашения", boolean_type, 19,
                  {device_id_param(), param(L"InputParameters", L"ВходныеПараметры", xml_type)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      wptree tree = raw::tree(params[1]);
                      bool done = invoke->device->print_x_report(device_id, tree);
                      raw::set_bool(result, done);
                  });
}

// 20
ctp::method_item proto3_desc::print_check_copy() {
    return method(L"PrintCheckCopy", L"НапечататьКопиюЧека", boolean_type, 20,
                  {device_id_param(), param(L"CheckNumber", L"НомерЧека", string_type)},
                  [invoke = invoke3](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      auto* device = static_cast<proto3_device*>(invoke->device);
                      bool done = device->print_check_copy(device_id);
                      raw::set_bool(result, done);
                  });
}

// 21
ctp::method_item proto3_desc::get_current_status() {
    // Not a shift operation, but it has the same parameters and the same kind of device method, so
    // it reuses both helpers.
    return method(L"GetCurrentStatus", L"ПолучитьТекущееСостояние", boolean_type, 21, shift_params(),
                  shift_handler(invoke3, &proto3_device::get_current_status));
}

// 22
ctp::method_item proto_desc::status_of_settlements() {
    // Declared with shift_params but not built by shift_handler, because its device method returns
    // a bool and fills the text by reference. It is also called through the general device type,
    // so it needs no cast.
    return method(L"ReportCurrentStatusOfSettlements", L"ОтчетОТекущемСостоянииРасчетов", boolean_type, 22,
                  shift_params(), [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      wptree tree = raw::tree(params[1]);
                      std::vector<wchar_t> text;
                      bool done = invoke->device->status_of_settlements(device_id, tree, text);
                      // The report is handed over only on success, as in ProcessCorrectionCheck.
                      if (done)
                          ctp::assign_xml(params[2], invoke->memory, text);
                      raw::set_bool(result, done);
                  });
}

// 23
ctp::method_item proto_desc::open_cash_drawer() {
    // The device's own answer becomes the result, so false is possible here without an exception.
    return method(L"OpenCashDrawer", L"ОткрытьДенежныйЯщик", boolean_type, 23, {device_id_param()},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      bool done = invoke->device->open_cash_drawer(device_id);
                      raw::set_bool(result, done);
                  });
}

// 24
ctp::method_item proto_desc::get_line_length() {
    // Returns the width through the second parameter as a number, while the method's result is the
    // success flag.
    return method(L"GetLineLength", L"ПолучитьШиринуСтроки", boolean_type, 24,
                  {device_id_param(), param(L"LineLength", L"ШиринаСтроки", integer_type, true)},
                  [invoke = invoke](tVariant* params, std::int32_t, raw::result_ref result) {
                      auto device_id = raw::text(params[0]);
                      // Asked before the output is touched, so if the device raises, the caller's
                      // variant keeps its content.
                      std::int32_t length = invoke->device->get_line_length(device_id);
                      // Clear before changing vt: the tag says how the content is to be read, and
                      // overwriting it would lose track of a string held there.
                      raw::clear(params[1]);
                      // The tag and the lVal member must agree, as a reader of the variant picks
                      // the member by its tag.
                      params[1].vt = VTYPE_I4;
                      params[1].lVal = length;
                      raw::set_bool(result, true);
                  });
}

} // namespace ostrel::proto
