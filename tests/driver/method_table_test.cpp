/*
 * Checks the driver's method table as plain data and then calls two of its handlers without a
 * host. The expected names, types and directions are written out by hand in the same order as the
 * real table, and the first test walks both side by side. Position matters throughout: a method's
 * number is its index plus one, and the second test picks its handlers by index. Both tests build
 * the table from a component_impl of their own, which has to outlive it.
 */
#include "driver/proto.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "addin/component.h"

namespace {

// The names are views of string literals, which live as long as the program, so copying these
// entries into several lists is harmless.
struct expected_param {
    std::wstring_view en, ru;
    int type;
    // 1 marks a parameter that the method writes back, such as OutputParameters, and 0 one that it
    // reads.
    int out;
};

struct expected_method {
    std::wstring_view en, ru;
    int result_type;
    std::vector<expected_param> params;
};

// Shared by the methods that take the device as input. Open and GetAdditionalActions spell out
// their own DeviceID because theirs is an out-parameter, and in GetAdditionalActions its type
// differs as well.
const expected_param device_id{L"DeviceID", L"ИДУстройства", 2, 0};
// Must stay above expected_table: objects in one source file are initialised in order of
// definition, and the table copies this vector while it is being built.
const std::vector<expected_param> shift_params{device_id,
                                               {L"InputParameters", L"ВходныеПараметры", 3, 0},
                                               {L"OutputParameters", L"ВыходныеПараметры", 3, 1}};

// A row's place is part of what is checked. Moving one changes the number expected of it and of
// the rows it passes, and the indexes 0 and 23 used further down count on GetInterfaceRevision
// being first and GetLineLength last.
const std::vector<expected_method> expected_table{
    {L"GetInterfaceRevision", L"ПолучитьРевизиюИнтерфейса", 1, {}},
    {L"GetDescription", L"ПолучитьОписание", 0, {{L"DriverDescription", L"ОписаниеДрайвера", 3, 1}}},
    {L"GetLastError", L"ПолучитьОшибку", 1, {{L"ErrorDescription", L"ОписаниеОшибки", 2, 1}}},
    {L"GetParameters", L"ПолучитьПараметры", 0, {{L"DriverDescription", L"ОписаниеДрайвера", 3, 1}}},
    {L"GetAdditionalActions", L"ПолучитьДополнительныеДействия", 0, {{L"DeviceID", L"ИДУстройства", 3, 1}}},
    {L"DoAdditionalAction", L"ВыполнитьДополнительноеДействие", 0, {{L"ActionName", L"ИмяДействия", 2, 0}}},
    {L"DeviceTest",
     L"ТестУстройства",
     0,
     {{L"Description", L"Описание", 2, 1}, {L"DemoModeIsActivated", L"АктивированДемоРежим", 2, 1}}},
    {L"SetParameter", L"УстановитьПараметр", 0, {{L"Name", L"Имя", 2, 0}, {L"Value", L"Значение", 5, 0}}},
    {L"Open", L"Подключить", 0, {{L"DeviceID", L"ИДУстройства", 2, 1}}},
    {L"Close", L"Отключить", 0, {device_id}},
    {L"GetDataKKT",
     L"ПолучитьПараметрыККТ",
     0,
     {device_id, {L"TableParametersKKT", L"ТаблицаПараметровККТ", 3, 1}}},
    {L"OperationFN",
     L"ОперацияФН",
     0,
     {device_id,
      {L"OperationType", L"ТипОперации", 1, 0},
      {L"ParametersFiscal", L"ПараметрыФискализации", 3, 0}}},
    {L"OpenShift", L"ОткрытьСмену", 0, shift_params},
    {L"CloseShift", L"ЗакрытьСмену", 0, shift_params},
    {L"ProcessCheck",
     L"СформироватьЧек",
     0,
     {device_id,
      {L"Electronically", L"Электронно", 0, 0},
      {L"CheckPackage", L"ДанныеЧека", 3, 0},
      {L"DocumentOutputParameters", L"ВыходныеПараметрыДокумента", 3, 1}}},
    {L"ProcessCorrectionCheck",
     L"СформироватьЧекКоррекции",
     0,
     {device_id,
      {L"CheckPackage", L"ДанныеЧека", 3, 0},
      {L"DocumentOutputParameters", L"ВыходныеПараметрыДокумента", 3, 1}}},
    {L"PrintTextDocument",
     L"НапечататьТекстовыйДокумент",
     0,
     {device_id, {L"DocumentPackage", L"ДанныеДокумента", 3, 0}}},
    {L"CashInOutcome",
     L"НапечататьЧекВнесенияВыемки",
     0,
     {device_id, {L"InputParameters", L"ВходныеПараметры", 3, 0}, {L"Amount", L"Сумма", 4, 0}}},
    {L"PrintXReport",
     L"НапечататьОтчетБезГашения",
     0,
     {device_id, {L"InputParameters", L"ВходныеПараметры", 3, 0}}},
    {L"PrintCheckCopy", L"НапечататьКопиюЧека", 0, {device_id, {L"CheckNumber", L"НомерЧека", 2, 0}}},
    {L"GetCurrentStatus", L"ПолучитьТекущееСостояние", 0, shift_params},
    {L"ReportCurrentStatusOfSettlements", L"ОтчетОТекущемСостоянииРасчетов", 0, shift_params},
    {L"OpenCashDrawer", L"ОткрытьДенежныйЯщик", 0, {device_id}},
    {L"GetLineLength", L"ПолучитьШиринуСтроки", 0, {device_id, {L"LineLength", L"ШиринаСтроки", 1, 1}}},
};

TEST(MethodTable, HoldsTheTwentyFourMethodsInOrder) {
    ostrel::component_impl data;
    std::vector<ostrel::ctp::method_item> table = ostrel::proto::proto3_desc::method_table(&data.invoke);
    // Stops the test on a mismatch, since the loop uses one index for both tables and would read
    // past the end of the shorter.
    ASSERT_EQ(table.size(), expected_table.size());
    // Asks for room beyond the 24 entries, so that one more could be appended without moving them.
    EXPECT_GE(table.capacity(), 25u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& method = table[i];
        const auto& expected = expected_table[i];
        SCOPED_TRACE(std::wstring(expected.en));
        EXPECT_EQ(method.name_en, expected.en);
        EXPECT_EQ(method.name_ru, expected.ru);
        EXPECT_EQ(method.result_type, expected.result_type);
        EXPECT_EQ(method.has_result, 1);
        // Numbers start at 1: index 0 has number 1 and index 23 has number 24.
        EXPECT_EQ(method.number, i + 1);
        EXPECT_TRUE(static_cast<bool>(method.handler));
        ASSERT_EQ(method.params.size(), expected.params.size());
        for (std::size_t p = 0; p < method.params.size(); ++p) {
            const auto& param = method.params[p];
            EXPECT_EQ(param.name_en, expected.params[p].en);
            EXPECT_EQ(param.name_ru, expected.params[p].ru);
            EXPECT_EQ(param.type, expected.params[p].type);
            EXPECT_EQ(param.out, expected.params[p].out);
            // Asserted before the read below, because std::get throws when the variant holds
            // another alternative. Index 0 is the bool one, and the default is false even for
            // parameters of other types.
            ASSERT_EQ(param.value.index(), 0u);
            EXPECT_FALSE(std::get<bool>(param.value));
        }
    }
}

TEST(MethodTable, MissingResultReferenceFailsAfterTheWork) {
    ostrel::component_impl data;
    std::vector<ostrel::ctp::method_item> table = ostrel::proto::proto3_desc::method_table(&data.invoke);
    tVariant args[2];
    // Zeroing also clears the string pointer and length of args[0], so that setting its type to
    // VTYPE_PWSTR later makes it a string of no characters.
    std::memset(static_cast<void*>(args), 0, sizeof args);
    // A type the handler does not produce, so that finding VTYPE_I4 afterwards proves the handler
    // wrote the argument.
    args[1].vt = VTYPE_BOOL;
    // GetLineLength with a DeviceID of no characters: the out-parameter is
    // written before the missing result is noticed.
    args[0].vt = VTYPE_PWSTR;
    // Index 23 is GetLineLength. With std::nullopt there is no place for the result, and the
    // handler throws on reaching for it, yet 42 is already in args[1].
    EXPECT_THROW(table[23].handler(args, 2, std::nullopt), std::bad_optional_access);
    EXPECT_EQ(args[1].vt, VTYPE_I4);
    EXPECT_EQ(args[1].lVal, 42);

    tVariant result;
    // Filled with a non-zero pattern so that the zero expected in cbElements must come from the
    // handler, not from memory that happened to be clear.
    std::memset(static_cast<void*>(&result), 0xAB, sizeof result);
    // GetInterfaceRevision takes no parameters, hence the null array and the count of 0.
    table[0].handler(nullptr, 0, std::ref(result));
    EXPECT_EQ(result.vt, VTYPE_I4);
    EXPECT_EQ(result.lVal, 3003);
    EXPECT_EQ(result.cbElements, 0u);
}

} // namespace
