// The texts 1C shows for the driver's last error.
#include <algorithm>
#include <iterator>
#include <string>

#include "addin/component.h"
#include "driver/arguments.h"
#include "driver/proto.h"

namespace ostrel::proto {

namespace {

// One row of a constant lookup table. The text is a view, which is enough because the rows point
// at string literals that live as long as the program.
struct error_row {
    std::int32_t code;
    std::wstring_view text;
};

// Name, TAB, description.
constexpr error_row http_statuses[] = {
    {400, L"BAD_REQUEST\tЗапрос составлен неверно"},
    {401, L"UNAUTHORIZED\tНеверный логин или пароль  пользователя"},
    {403, L"FORBIDDEN\tСоединение запрещено. Допустима только своя подсеть."},
    {503, L"SERVICE_UNAVAILABLE\tСервер занят выполнением другого запроса или находится в режиме блокировки"},
};

// The register's Errorcode values, sorted by code for the binary search.
constexpr error_row kkm_errors[] = {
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
    {65,
     L"Невозможно зарегистрировать чек, так как текущее время меньше времени последней фискальной операции"},
    {68, L"Ошибочные данные в поле запроса "},
    {69, L"Дублирование поля запроса "},
    {70, L"Ошибка разбора XML документа"},
    {71, L"Печать Z или X отчета запрещена во время закрытой смены"},
    {72, L"Ошибочная комбинация параметров Commodity, Document и Payments"},
};

} // namespace

// Maps a recorded error to the number and text given to 1C. Only the http and kkm kinds return
// their own code as the number; the other kinds return -1, with the tcp code kept in the text.
last_error_text describe_last_error(const last_error& error) {
    const std::wstring code = std::to_wstring(error.code);
    switch (error.kind) {
    // Leaves the switch for the shared return at the end, which also catches values outside the
    // listed kinds.
    case error_kind::internal:
        break;
    case error_kind::input:
        return {-1, L"Неожиданные входные параметры"};
    case error_kind::tcp:
        return {-1, L"TCP error: " + code};
    case error_kind::http:
        // A linear scan, so this table needs no particular order. Code 403 gives 403 and the
        // FORBIDDEN text; 404 matches no row and falls to the line below with "unknown: 404".
        for (const error_row& row : http_statuses)
            if (row.code == error.code)
                return {error.code, L"http error: " + std::wstring(row.text)};
        return {error.code, L"HTTP error: unknown: " + code};
    case error_kind::xml:
        return {-1, L"XML parse error"};
    case error_kind::kkm: {
        // Finds the first row whose code is not less than the one sought, which holds only while
        // kkm_errors stays in ascending order, negative codes first. A new row put out of place
        // could make existing codes unfindable.
        auto row = std::lower_bound(std::begin(kkm_errors), std::end(kkm_errors), error.code,
                                    [](const error_row& row, std::int32_t code) { return row.code < code; });
        // lower_bound finds a position, not a match, so both tests are needed. Code 3 stops at the
        // row for 9 and is unknown; code 100 gives the end, which must not be dereferenced; code 2
        // matches its row.
        if (row != std::end(kkm_errors) && row->code == error.code)
            return {error.code, L"KKM error: " + std::wstring(row->text)};
        // The number is still returned and repeated in the text, so a code without a row can be
        // identified.
        return {error.code, L"KKM error: unknown: " + code};
    }
    }
    // Kinds above kkm never arise; they read as an internal error.
    return {-1, L"Внутренная непредвиденная ошибка: "};
}

// GetLastError keeps the error, so asking twice gives the same answer. With
// none recorded (a method that answered false by itself) it answers 0 and an
// empty text rather than failing.
std::int32_t proto_invoke::get_last_error(tVariant* args) {
    last_error_text answer;
    // The recorded error is read and not reset here.
    if (data->error)
        answer = describe_last_error(*data->error);
    // The text goes out through the first argument and the number through the return value, which
    // the GetLastError handler in the method table stores as the call's result.
    raw::assign_text(args[0], memory, answer.text);
    return answer.value;
}

} // namespace ostrel::proto
