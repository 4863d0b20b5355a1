// GetLastError as 1C calls it, on a component built in the test process so
// that the recorded error can be set as a failed call would leave it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "addin/component.h"
#include "addin/errors.h"
#include "driver/proto.h"
#include "tools/host_harness/host_harness.h"

namespace {

using ostrel::error_kind;
using ostrel::last_error;
using ostrel::host::variant;

constexpr const char* get_last_error = "ПолучитьОшибку";

// The fixture keeps two handles on one component: host drives it through calls as 1C would, while
// object reaches into the same instance to set or read its error field. The deleter given to host
// does the freeing, so a test must not delete object itself.
class LastError : public ::testing::Test {
protected:
    LastError() : object(new ostrel::component), host(object, [](IComponentBase* o) { delete o; }) {
        EXPECT_TRUE(host.start());
    }

    // Declared before host because members are initialised in declaration order and host's
    // initialiser reads this pointer.
    ostrel::component* object;
    ostrel::host::component_host host;
};

// The value to be returned is kept apart from the code inside error because the two differ for
// some kinds: a tcp error with code 7 answers -1 and shows the 7 in its text alone, while an http
// error with code 401 answers 401.
struct text_case {
    last_error error;
    std::int32_t value;
    std::string text;
};

TEST_F(LastError, TextAndValueOfEachKind) {
    // Texts are compared in full, so prefixes and blanks count. An http code with a message starts
    // with "http error: ", while 404, which has none, gives "HTTP error: unknown: 404" in
    // capitals. For kkm, -1 is an ordinary code with its own message, and 3 and -5 fall through to
    // the unknown form with their sign kept.
    const text_case cases[] = {
        {{-1, error_kind::internal}, -1, "Внутренная непредвиденная ошибка: "},
        {{7, error_kind::internal}, -1, "Внутренная непредвиденная ошибка: "},
        {{-1, error_kind::input}, -1, "Неожиданные входные параметры"},
        {{7, error_kind::tcp}, -1, "TCP error: 7"},
        {{-104, error_kind::tcp}, -1, "TCP error: -104"},
        {{401, error_kind::http}, 401, "http error: UNAUTHORIZED\tНеверный логин или пароль  пользователя"},
        {{400, error_kind::http}, 400, "http error: BAD_REQUEST\tЗапрос составлен неверно"},
        {{403, error_kind::http},
         403,
         "http error: FORBIDDEN\tСоединение запрещено. Допустима только своя подсеть."},
        {{503, error_kind::http},
         503,
         "http error: SERVICE_UNAVAILABLE\tСервер занят выполнением другого запроса или находится в режиме "
         "блокировки"},
        {{404, error_kind::http}, 404, "HTTP error: unknown: 404"},
        {{1, error_kind::xml}, -1, "XML parse error"},
        {{2, error_kind::kkm}, 2, "KKM error: Неверный пароль пользователя"},
        {{-1, error_kind::kkm}, -1, "KKM error: В ответе нет ожидаемых параметров"},
        {{3, error_kind::kkm}, 3, "KKM error: unknown: 3"},
        {{-5, error_kind::kkm}, -5, "KKM error: unknown: -5"},
        {{56, error_kind::kkm},
         56,
         "KKM error: Выполнение основных команд в открытую демонстрационную смену запрещено "},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Overwrites what the row before left behind; GetLastError does not clear the record, so
        // without this line the old error would be answered again.
        object->error = c.error;
        auto first = host.call(get_last_error, {variant::empty()});
        ASSERT_TRUE(first.returned);
        EXPECT_EQ(first.integer(), c.value);
        EXPECT_EQ(first.out(0), c.text);
        // Asking again gives the same answer: GetLastError keeps the error.
        auto second = host.call(get_last_error, {variant::integer(1)});
        // The argument came in as an integer this time and as an empty variant before, so the text
        // must replace it whatever its type was.
        ASSERT_TRUE(second.returned);
        EXPECT_EQ(second.integer(), c.value);
        EXPECT_EQ(second.out(0), c.text);
    }
    // Both results are local to the loop body and gone by now, so the host's count of live memory
    // must be back at zero.
    EXPECT_EQ(host.memory().live(), 0u);
    EXPECT_TRUE(host.faults().empty());
}

// With no error recorded the out-parameter is still written: "old" has to give way to a string of
// no characters, not to an empty variant. The second pass shows that asking does not itself record
// something.
TEST_F(LastError, NothingRecordedAnswersZeroAndAnEmptyText) {
    for (int i = 0; i < 2; ++i) {
        auto r = host.call(get_last_error, {variant::string("old")});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.integer(), 0);
        EXPECT_EQ(r.args[0].vt(), VTYPE_PWSTR);
        EXPECT_EQ(r.out(0), "");
    }
    EXPECT_FALSE(object->error.has_value());
}

TEST_F(LastError, AnotherMethodEmptiesIt) {
    object->error = last_error{2, error_kind::kkm};
    // GetDescription succeeds here, so it is the call itself, not a new failure, that drops the
    // kkm error set above. GetLastError then finds nothing and answers 0.
    auto description = host.call("ПолучитьОписание", {variant::empty()});
    ASSERT_TRUE(description.returned);
    auto r = host.call(get_last_error, {variant::empty()});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.integer(), 0);
    EXPECT_EQ(r.out(0), "");
}

// Every code of the register's table is found by the search (the table is
// sorted) and the texts with doubled or trailing blanks stay as they are.
TEST(LastErrorTexts, EveryRegisterCodeHasItsMessage) {
    const std::pair<std::int32_t, std::wstring> rows[] = {
        {-2, L"Ответ не принадлежит ККТ"},
        {-1, L"В ответе нет ожидаемых параметров"},
        {1, L"Неверный код пользователя"},
        {2, L"Неверный пароль пользователя"},
        {9, L"Не хватает наличности в денежном ящике, выберите другой типа оплаты"},
        {13, L"Демонстрационный  режим отключен настройкой"},
        {14, L"Смена открыта не в демонстрационном  режиме"},
        {25, L"Неизвестная ошибка"},
        {38, L"Выполнение команды в атономном режиме запрещено"},
        {39, L"ККМ заблокирована обратитесь в техподдержку"},
        {40, L"ККМ заблокирована по требованию ОФД"},
        {41, L"Невозможно выполнить команду из-за ошибки принтера"},
        {42, L"Ошибка базы даных"},
        {50, L"Последняя офлайн запись старше 72 часов. Восстановите связь с ОФД сервером"},
        {51, L"Сумма изъятия или размещения денег не может быть равна  нулю"},
        {52, L"Недостаточно суммы для оплаты по чеку"},
        {53, L"Ошибка записи в базу данных"},
        {55, L"Ошибка при отмене чека."},
        {56, L"Выполнение основных команд в открытую демонстрационную смену запрещено "},
        {62, L"Отсутствует необходимое поле запроса"},
        {63, L"Превышено время открытой смены (24 часа)"},
        {65, L"Невозможно зарегистрировать чек, так как текущее время меньше времени последней фискальной "
             L"операции"},
        {68, L"Ошибочные данные в поле запроса "},
        {69, L"Дублирование поля запроса "},
        {70, L"Ошибка разбора XML документа"},
        {71, L"Печать Z или X отчета запрещена во время закрытой смены"},
        {72, L"Ошибочная комбинация параметров Commodity, Document и Payments"},
    };
    for (const auto& [code, message] : rows) {
        auto answer = ostrel::proto::describe_last_error({code, error_kind::kkm});
        EXPECT_EQ(answer.value, code);
        EXPECT_EQ(answer.text, L"KKM error: " + message);
    }
    // Codes that the table lacks, chosen around its edges and gaps: -3 lies before the first row,
    // 0 between -1 and 1, 26 between 25 and 38, 54 between 53 and 55, 73 after the last. The
    // smallest value is written as a subtraction because 2147483648 does not fit an int, and the
    // list needs one common type.
    for (std::int32_t code : {-3, 0, 3, 26, 54, 73, 2147483647, -2147483647 - 1}) {
        auto answer = ostrel::proto::describe_last_error({code, error_kind::kkm});
        EXPECT_EQ(answer.value, code);
        EXPECT_EQ(answer.text, L"KKM error: unknown: " + std::to_wstring(code));
    }
}

} // namespace
