// Open, Close and GetDataKKT through the host harness against the register
// emulator.
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "tests/driver/register_support.h"

namespace {

using namespace ostrel::test;
using namespace std::chrono_literals;

// Drives opening, closing and the register-parameter call from outside and checks each outcome by
// what the call returns and leaves in its arguments, by the requests the emulator received and, in
// places, by the log. The settings have to be in place before a device is opened, and the id that
// opening hands back is the text later calls take. Device numbers come from a registry that
// outlives one test, so a literal "1" is expected only when fresh_process holds; otherwise ids are
// compared through next_id. A refused operation returns false and is followed by reading the last
// error, while a call for an absent device does not return at all.
std::string next_id(const std::string& id) {
    return std::to_string(std::stoul(id) + 1);
}

class OpenClose : public register_test {};

TEST_F(OpenClose, NumbersDevicesFromOneAndAsksForInformationOnly) {
    const std::string first = open();
    if (fresh_process) {
        EXPECT_EQ(first, "1");
    }
    const std::string second = open();
    EXPECT_EQ(second, next_id(first));

    // Opening asks for the Information alone, with the login and password.
    ASSERT_EQ(request_roots(), (std::vector<std::string>{"Information", "Information"}));
    const auto request = reg.requests().front();
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.xml().get<std::string>("Information.User"), cashier);
    EXPECT_EQ(request.xml().get<std::string>("Information.Password"), password);

    auto log = h.log();
    EXPECT_EQ(ostrel::host::log_count(log, "function: ostrel::proto::proto_device::open"), 2u);
    // The closing quote is part of the pattern, so id "1" is not also counted in a line about
    // "10".
    EXPECT_EQ(ostrel::host::log_count(log, " device_id >> \"" + first + "\""), 1u);

    for (const std::string& id : {first, second}) {
        auto r = h.call("Отключить", {variant::string(id)});
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
    }
    // The log is read again here because the copy in `log` was taken before the closes.
    EXPECT_EQ(
        ostrel::host::log_count(h.log(), "function: ostrel::proto::proto_device::close \"" + first + "\""),
        1u);
}

// Each pass tries to open first and only then adds its setting, so the four attempts run with
// none, one, two and three settings present. On the last one host, port and login are there and
// the missing password alone must stop it.
TEST_F(OpenClose, EverySettingIsNeededBeforeAnythingIsSent) {
    const std::vector<std::pair<std::string, variant>> settings = {
        {"host", variant::string("127.0.0.1")},
        {"port", variant::integer(reg.port())},
        {"login", variant::string(cashier)},
        {"password", variant::string(password)},
    };
    for (const auto& [name, value] : settings) {
        SCOPED_TRACE(name);
        auto r = try_open();
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(false));
        EXPECT_TRUE(r.args[0].is_empty());
        // A missing setting is refused without an error being recorded: value 0 and no text,
        // unlike a failed exchange, which leaves both.
        EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
        ASSERT_TRUE(set(name, value));
    }
    EXPECT_EQ(reg.request_count(), 0u);

    // No number was used up by the refusals.
    auto r = try_open();
    ASSERT_TRUE(r.returned);
    ASSERT_TRUE(r.boolean());
    if (fresh_process) {
        EXPECT_EQ(r.out(0), "1");
    }
}

// The rows share one host object and one emulator. Each arrange therefore writes all four settings
// anew, so a wrong login or a dead port does not leak into the next row.
TEST_F(OpenClose, AFailedOpenReportsTheExchangeAndGivesItsNumberBack) {
    register_emulator stopped{cashier, password};
    // The port is read while this second emulator still runs; once it is stopped, a connection to
    // that port is refused.
    const std::uint16_t refused_port = stopped.port();
    stopped.stop();

    struct row {
        const char* what;
        // Kept as a function so that it runs just before its own row's open. Queued while the
        // table is built, the scripts would all be waiting before the first row.
        std::function<void()> arrange;
        // The register's Errorcode or the HTTP status when it sent one, and -1 when there was no
        // usable answer.
        std::int32_t value;
        std::string text;
    };
    const row rows[] = {
        {"wrong login", [&] { connect_to(reg.port(), "чужой"); }, 1, "KKM error: Неверный код пользователя"},
        {"wrong password", [&] { connect_to(reg.port(), cashier, "не тот"); }, 2,
         "KKM error: Неверный пароль пользователя"},
        {"Errorcode 1",
         [&] {
             connect_to(reg.port());
             // Queued for the next Information request, which is the one opening sends; the login
             // itself is right here, so the code comes from the script.
             reg.push(script::error(1, "Information"));
         },
         1, "KKM error: Неверный код пользователя"},
        {"HTTP 401",
         [&] {
             connect_to(reg.port());
             reg.push(script::http_status(401, "Information"));
         },
         401, "http error: UNAUTHORIZED\tНеверный логин или пароль  пользователя"},
        {"refused port", [&] { connect_to(refused_port); }, -1,
         "TCP error: " + std::to_string(boost::asio::error::connection_refused)},
        {"non-XML answer",
         [&] {
             connect_to(reg.port());
             reg.push(script::non_xml("Information"));
         },
         -1, "XML parse error"},
        {"answer without Information",
         [&] {
             connect_to(reg.port());
             reg.push(script::wrong_root("Status", "Information"));
         },
         -1, "KKM error: В ответе нет ожидаемых параметров"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.arrange();
        // try_open and not open: open would call connect_to again and undo the wrong login or port
        // just arranged.
        auto result = try_open();
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.value, variant::boolean(false));
        EXPECT_TRUE(result.args[0].is_empty());
        const auto error = last_error();
        EXPECT_EQ(error, std::make_pair(r.value, r.text));
        EXPECT_EQ(error.second.find(password), std::string::npos);
    }

    // None of them kept a device or its number.
    const std::string id = open();
    // Seven opens failed before this one; had each used up a number, a fresh process would give
    // "8" here.
    if (fresh_process) {
        EXPECT_EQ(id, "1");
    }
    auto r = h.call("ПолучитьПараметрыККТ", {variant::string(next_id(id)), variant::empty()});
    EXPECT_FALSE(r.returned);
}

// The last value is the real port plus 65536, so its low 16 bits are the real port: 40000 becomes
// 105536, and cutting that to 16 bits gives 40000 again. Only a range check on the full value
// refuses it; a cut value would connect and look right.
TEST_F(OpenClose, APortOutsideItsRangeIsRefusedAndTheLastGoodOneStays) {
    const std::int32_t refused[] = {0, -1, 65536, reg.port() + 65536};

    // Refused before any port was set, the setting stays unset.
    ASSERT_TRUE(set("host", variant::string("127.0.0.1")));
    ASSERT_TRUE(set("login", variant::string(cashier)));
    ASSERT_TRUE(set("password", variant::string(password)));
    EXPECT_FALSE(set("port", variant::integer(refused[0])));
    auto r = try_open();
    ASSERT_TRUE(r.returned);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(reg.request_count(), 0u);

    ASSERT_TRUE(set("port", variant::integer(reg.port())));
    for (const std::int32_t port : refused) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(set("port", variant::integer(port)));
        EXPECT_EQ(last_error(), std::make_pair(0, std::string()));
        // Emptied on each pass so that the comparison below sees the request of this open alone.
        reg.clear_requests();
        // The Information request reaching the emulator proves that the earlier good port is still
        // the one in use.
        r = try_open();
        ASSERT_TRUE(r.returned);
        ASSERT_TRUE(r.boolean());
        EXPECT_EQ(request_roots(), std::vector<std::string>{"Information"});
        EXPECT_TRUE(h.call("Отключить", {variant::string(r.out(0))}).boolean());
    }
}

TEST_F(OpenClose, CloseOfATextThatIsNoNumberChangesNothing) {
    const std::string id = open();
    // "1x" starts with a digit: a parse that stopped at the letter would close device 1, which in
    // a fresh process is the open one. The last text is a number, but too large for 32 bits.
    for (const char* other : {"abc", "", "1x", "99999999999"}) {
        auto r = h.call("Отключить", {variant::string(other)});
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
    }
    auto kkt = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::empty()});
    ASSERT_TRUE(kkt.returned);
    EXPECT_TRUE(kkt.boolean());

    ASSERT_TRUE(h.call("Отключить", {variant::string(id)}).boolean());
    // Closing twice is no failure; the device is gone.
    ASSERT_TRUE(h.call("Отключить", {variant::string(id)}).boolean());
    // The marker shows that a call which does not return leaves its output argument as it was.
    kkt = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::string("as passed")});
    EXPECT_FALSE(kkt.returned);
    EXPECT_EQ(kkt.args[1], variant::string("as passed"));
    EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
}

// 1C makes one object per connected register and more beside them (a settings
// form testing a register while the working object serves the cash desk).
// Each one's Done ends the devices it opened; the others' go on serving, and
// the I/O thread ends with the last device.
TEST_F(OpenClose, DoneOfOneObjectLeavesTheDevicesOfAnotherServing) {
    // A second object has settings of its own, so open(*other) points it at the same emulator
    // before opening.
    auto other = h.create();
    const std::string first = open();
    const std::string second = open(*other);
    ASSERT_EQ(second, next_id(first));
    // A DeviceID reaches its device through any object.
    auto kkt = other->call("ПолучитьПараметрыККТ", {variant::string(first), variant::empty()});
    ASSERT_TRUE(kkt.returned);
    EXPECT_TRUE(kkt.boolean());

    other->done();
    // Asked through h, since `other` has ended; the device is gone for each object, not just for
    // its opener.
    auto gone = h.call("ПолучитьПараметрыККТ", {variant::string(second), variant::empty()});
    EXPECT_FALSE(gone.returned);
    EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
    auto check = h.call("СформироватьЧек", {variant::string(first), variant::boolean(false),
                                            variant::string(sale), variant::empty()});
    ASSERT_TRUE(check.returned);
    EXPECT_TRUE(check.boolean());
    // Only the last request is looked at, because the opens and the parameter call before it sent
    // requests too.
    EXPECT_EQ(request_roots().back(), "FiscalCheck");
    // Entries minus exits in the log give the number of I/O threads still running, whatever number
    // was started before.
    const auto threads = [this] {
        const auto log = h.log();
        return std::make_pair(ostrel::host::log_count(log, "main thread entered"),
                              ostrel::host::log_count(log, "main thread exited"));
    };
    auto [entered, exited] = threads();
    EXPECT_EQ(entered, exited + 1) << "the I/O thread serves on";

    // The numbers go on past the ended device.
    const std::string third = open();
    // A number given to a device that opened is not handed out again after that device ends; only
    // a failed open gives its number back.
    EXPECT_EQ(third, next_id(second));

    // Ends first and third, the devices h opened. TearDown calls done on h once more, so done has
    // to bear a second call.
    h.done();
    std::tie(entered, exited) = threads();
    EXPECT_EQ(entered, exited) << "the I/O thread ended with the last device";
    // h is finished, so a new object has to ask whether the ids still lead anywhere.
    auto witness = h.create();
    for (const std::string& id : {first, third}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(witness->call("ПолучитьПараметрыККТ", {variant::string(id), variant::empty()}).returned);
    }
}

// The DateTime attribute of a table, replaced by a marker, and its value.
std::pair<std::string, std::string> split_date_time(const std::string& table) {
    // The leading space makes the pattern match the whole attribute name and not the tail of a
    // longer one; the value runs up to the next quote.
    static const std::regex date_time(" DateTime=\"([^\"]*)\"");
    std::smatch match;
    if (!std::regex_search(table, match, date_time))
        return {table, std::string()};
    // A table holding DateTime="2022-03-31T10:15:00" comes back with DateTime="*" and that time as
    // the second string. Both are copied out of the match, which points into the caller's text.
    return {match.prefix().str() + " DateTime=\"*\"" + match.suffix().str(), match[1].str()};
}

class DataKKT : public register_test {
protected:
    // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. An
    // output left empty comes back as an empty string, so the caller's comparison fails instead of
    // a bad read.
    std::string data_kkt(const std::string& id) {
        auto r = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::empty()});
        EXPECT_TRUE(r.returned);
        EXPECT_TRUE(r.boolean());
        return r.args.at(1).is_empty() ? std::string() : r.out(1);
    }
};

TEST_F(DataKKT, ARegisteredRegisterGivesTheFullTable) {
    const std::string id = open();
    reg.clear_requests();

    // A clock of whole seconds, like the value in the table. With fractions, a call begun at
    // 10:15:00.4 would seem later than its own DateTime of 10:15:00.
    const auto before = boost::posix_time::second_clock::local_time();
    const std::string table = data_kkt(id);
    const auto after = boost::posix_time::second_clock::local_time();

    const auto [shape, date_time] = split_date_time(table);
    // The whole text is compared, which also fixes the order of the attributes and the escaping of
    // the quotes in CompanyName.
    EXPECT_EQ(shape,
              "<TableParametersKKT KKTNumber=\"010100012345\" KKTSerialNumber=\"OST0012345\" "
              "FirmwareVersion=\"1.2\" Fiscal=\"1\" FFDVersionFN=\"1.1\" FFDVersionKKT=\"1.1\" "
              "FNSerialNumber=\"OST0012345\" DocumentNumber=\"010100012345\" DateTime=\"*\" "
              "CompanyName=\"ТОО &quot;Острел Тест&quot;\" INN=\"123456789012\" "
              "SaleAddress=\"г. Алматы, ул. Абая, 1\" SaleLocation=\"Касса 1\" TaxationSystems=\"0,1\" "
              "IsOffline=\"0\" IsEncrypted=\"0\" IsService=\"0\" IsExcisable=\"0\" IsGambling=\"0\" "
              "IsLottery=\"0\" AgentTypes=\"\" BSOSing=\"0\" IsOnlineOnly=\"0\" "
              "IsAutomaticPrinter=\"0\" IsAutomatic=\"0\" OFDCompany=\"ОФД «Казахтелеком»\" "
              "OFDCompanyINN=\"000341001112\"/>");
    // This computer's local time at the call, to the second.
    ASSERT_TRUE(std::regex_match(date_time, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")))
        << date_time;
    const auto when = boost::posix_time::from_iso_extended_string(date_time);
    EXPECT_LE(before, when);
    EXPECT_LE(when, after);

    // One table takes two exchanges, Information first and Status second; the failure test below
    // relies on this order.
    EXPECT_EQ(request_roots(), (std::vector<std::string>{"Information", "Status"}));
    EXPECT_EQ(ostrel::host::log_count(h.log(),
                                      "function: ostrel::proto::proto3_device::get_data_kkt \"" + id + "\""),
              1u);
}

TEST_F(DataKKT, OfflineModeAndTextsReadAsEmpty) {
    reg.modify([](register_state& st) {
        st.mode = true;
        // A title of "-" and a number of "0" stand for no value and are written as empty
        // attributes, not left out.
        st.info.pos_title = "-";
        st.info.biniin = "0";
    });
    const std::string table = split_date_time(data_kkt(open())).first;
    EXPECT_NE(table.find(" IsOffline=\"1\" "), std::string::npos) << table;
    EXPECT_NE(table.find(" SaleLocation=\"\" "), std::string::npos) << table;
    // With its leading space the pattern cannot be met by OFDCompanyINN, whose name ends in the
    // same letters.
    EXPECT_NE(table.find(" INN=\"\" "), std::string::npos) << table;
    // CompanyName and SaleAddress come from OrgTitle and PosAddress, not OrgAddress.
    EXPECT_NE(table.find(" SaleAddress=\"г. Алматы, ул. Абая, 1\" "), std::string::npos) << table;
}

// An empty number and "0" both count as unregistered. The table then has three attributes and no
// DateTime, so it can be compared as it stands.
TEST_F(DataKKT, ARegisterWithoutRegistrationNumberGivesTheShortTable) {
    for (const char* rnm : {"", "0"}) {
        SCOPED_TRACE(rnm);
        reg.modify([rnm](register_state& st) { st.info.rnm = rnm; });
        EXPECT_EQ(data_kkt(open()),
                  "<TableParametersKKT KKTSerialNumber=\"OST0012345\" FirmwareVersion=\"1.2\" "
                  "FNSerialNumber=\"OST0012345\"/>");
    }
}

TEST_F(DataKKT, AFailedExchangeFailsTheWholeCall) {
    const std::string id = open();
    struct row {
        const char* what;
        script fault;
        // Tells how far the call got: 2 when Information passed and Status failed, 1 when
        // Information failed and Status was not sent any more.
        std::size_t requests;
        std::int32_t value;
        std::string text;
    };
    const row rows[] = {
        {"Status Errorcode", script::error(41, "Status"), 2, 41,
         "KKM error: Невозможно выполнить команду из-за ошибки принтера"},
        {"Status HTTP 503", script::http_status(503, "Status"), 2, 503,
         "http error: SERVICE_UNAVAILABLE\tСервер занят выполнением другого запроса или находится в режиме "
         "блокировки"},
        {"Status without Shiftopen", script::missing("Shiftopen", "Status"), 2, -1,
         "KKM error: В ответе нет ожидаемых параметров"},
        {"Information Errorcode", script::error(39, "Information"), 1, 39,
         "KKM error: ККМ заблокирована обратитесь в техподдержку"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        reg.clear_requests();
        // The script names the request it is for, so a Status fault lets the Information request
        // ahead of it through.
        reg.push(r.fault);
        auto result = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::string("as passed")});
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.value, variant::boolean(false));
        EXPECT_EQ(result.args[1], variant::string("as passed"));
        EXPECT_EQ(reg.request_count(), r.requests);
        EXPECT_EQ(last_error(), std::make_pair(r.value, r.text));
    }
    // The device is still open and answers.
    EXPECT_FALSE(data_kkt(id).empty());
}

} // namespace
