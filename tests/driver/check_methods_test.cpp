// ProcessCheck, ProcessCorrectionCheck, PrintCheckCopy, PrintTextDocument
// and OperationFN through the host harness against the register emulator.
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver/documents/marking_codes.h"
#include "tests/driver/register_support.h"

namespace {

using namespace ostrel::test;

// A sale return pays cash out of the drawer.
const std::string sale_return =
    "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"2\" TaxationSystem=\"0\"/>"
    "<Positions><FiscalString Name=\"Молоко\" Quantity=\"1\" PriceWithDiscount=\"45.5\" "
    "AmountWithDiscount=\"45.5\" VATRate=\"12\"/></Positions><Payments Cash=\"45.5\"/></CheckPackage>";

// The last TextString is empty on purpose of the test below: it must still be sent as a String
// element and not be dropped.
const std::string text_document =
    "<Document><Positions><TextString Text=\"Итог\"/>"
    "<Barcode Type=\"QR\" ValueBase64=\"aGVsbG8=\"/><TextString/></Positions></Document>";

// AgentTypes and CashierINN are empty but present. Parameters that name the cashier alone are
// refused as an input error in InputErrorsSendNothingWhateverTheDeviceId.
const std::string fiscal_parameters =
    "<ParametersFiscal AgentTypes=\"\" IsAutomatic=\"0\" CashierName=\"Кассир\" CashierINN=\"\"/>";

// Opens one device per test and keeps its id. Tests call the driver's methods by their Russian
// names through the host harness, then look at three things: the call's result, the last error,
// and what the register received.
class CheckMethods : public register_test {
protected:
    void SetUp() override {
        // The first good sale in a test moves these numbers on by one: ticket 120 becomes 121 and
        // check 5 becomes 6. The fixed clock makes the DateTime in the answers predictable.
        reg.modify([](register_state& st) {
            st.clock = "2022-03-31T10:15:00";
            st.shift_open = true;
            st.shift_number = 7;
            st.ticket_number = 120;
            st.check_number = 5;
        });
        id = open();
        // Drops whatever opening the device may have sent, so that request counts in the tests
        // start at zero.
        reg.clear_requests();
    }

    // The fourth argument is the output parameter. It goes in as "as passed", so a test can tell
    // an untouched argument from one the driver wrote. An empty device stands for the fixture's
    // own id, so this helper cannot send an empty id.
    ostrel::host::call_result process_check(const std::string& package, bool electronically = false,
                                            const std::string& device = {}) {
        return h.call("СформироватьЧек",
                      {variant::string(device.empty() ? id : device), variant::boolean(electronically),
                       variant::string(package), variant::string("as passed")});
    }

    std::string id;
};

TEST_F(CheckMethods, ProcessCheckWritesTheRegistersFiscalData) {
    auto r = process_check(sale);
    ASSERT_TRUE(r.returned);
    ASSERT_EQ(r.value, variant::boolean(true));
    // The register makes the sign, so it is taken from its state. It must not be empty, or the
    // comparison below would also accept a sign that got lost on the way.
    const std::string sign = reg.state().last_fiscal_sign;
    ASSERT_FALSE(sign.empty());
    // TicketNumber is the closing check number, CheckNumber the check of the shift.
    EXPECT_EQ(r.out(3),
              "<DocumentOutputParameters><Parameters ShiftNumber=\"7\" ShiftClosingCheckNumber=\"121\" "
              "AddressSiteInspections=\"consumer.oofd.kz\" FiscalSign=\"" +
                  sign +
                  "\" DateTime=\"2022-03-31T10:15:00\" CheckNumber=\"6\"/></DocumentOutputParameters>");
    EXPECT_EQ(request_roots(), (std::vector<std::string>{"FiscalCheck"}));
    // The drawer is counted in cents, so 9100 is 91.00.
    EXPECT_EQ(reg.state().cash_cents, 9100);

    auto log = h.log();
    EXPECT_EQ(
        ostrel::host::log_count(log, "function: ostrel::proto::proto3_device::process_check \"" + id + "\""),
        1u);
    EXPECT_EQ(ostrel::host::log_count(log, sale), 1u);
}

TEST_F(CheckMethods, ElectronicallyChangesNothingSent) {
    auto paper = process_check(sale, false);
    auto electronic = process_check(sale, true);
    ASSERT_TRUE(paper.returned && paper.boolean());
    ASSERT_TRUE(electronic.returned && electronic.boolean());
    const auto requests = reg.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal bodies also mean that a request holds nothing that varies from call to call, such as a
    // counter or a time.
    EXPECT_EQ(requests[0].body, requests[1].body);
    // Check 7 follows check 6 of the paper sale, so the second call made a new check and did not
    // repeat the first.
    EXPECT_NE(electronic.out(3).find(" CheckNumber=\"7\"/>"), std::string::npos) << electronic.out(3);
}

TEST_F(CheckMethods, TheRegistersErrorcodeReachesGetLastError) {
    // The drawer is empty, so the register cannot pay the return.
    auto r = process_check(sale_return);
    // Two outcomes are kept apart in these tests. A call that returned False handled the failure
    // and left a specific error; a call that did not return failed as a whole and leaves the
    // internal error text.
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(false));
    EXPECT_EQ(r.args[3], variant::string("as passed"));
    EXPECT_EQ(
        last_error(),
        std::make_pair(9, std::string("KKM error: Не хватает наличности в денежном ящике, выберите другой "
                                      "типа оплаты")));

    // The queued answer replaces the emulator's own, so a sale that would otherwise succeed fails
    // with 52.
    reg.push(script::error(52, "FiscalCheck"));
    r = process_check(sale);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(false));
    EXPECT_EQ(r.args[3], variant::string("as passed"));
    EXPECT_EQ(last_error(),
              std::make_pair(52, std::string("KKM error: Недостаточно суммы для оплаты по чеку")));
    // Neither failure used up a ticket number.
    EXPECT_EQ(reg.state().ticket_number, 120);
}

TEST_F(CheckMethods, InputErrorsSendNothingWhateverTheDeviceId) {
    // Ids are decimal numbers, and the next one up belongs to no open device.
    const std::string unknown = std::to_string(std::stoul(id) + 1);
    // In order: a wrong root, no Parameters, an OperationType that is not a number, and a marking
    // code with characters outside the Base64 alphabet.
    const std::string packages[] = {
        "<Check/>",
        "<CheckPackage><Positions/><Payments/></CheckPackage>",
        "<CheckPackage><Parameters CashierName=\"И\" OperationType=\"x\" TaxationSystem=\"0\"/><Positions/>"
        "<Payments/></CheckPackage>",
        "<CheckPackage><Parameters CashierName=\"И\" OperationType=\"1\" TaxationSystem=\"0\"/><Positions>"
        "<FiscalString Name=\"М\" Quantity=\"1\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\" "
        "VATRate=\"12\">"
        "<GoodCodeData MarkingCode=\"!!!!\"/></FiscalString></Positions><Payments/></CheckPackage>",
    };
    // With the unknown id the result must be the same input error, which shows that the package is
    // checked before the device is looked up. A valid package with that id gives an internal error
    // instead, see AValidCheckForAnUnknownDeviceIsAnInternalError.
    for (const std::string& device : {id, unknown}) {
        SCOPED_TRACE(device);
        for (const std::string& package : packages) {
            SCOPED_TRACE(package);
            auto r = process_check(package, false, device);
            ASSERT_TRUE(r.returned);
            EXPECT_EQ(r.value, variant::boolean(false));
            EXPECT_EQ(r.args[3], variant::string("as passed"));
            EXPECT_EQ(last_error(), std::make_pair(-1, input_error_text));

            // Correction checks go through the same input checks, although even a valid one is
            // never sent to the register.
            r = h.call("СформироватьЧекКоррекции",
                       {variant::string(device), variant::string(package), variant::string("as passed")});
            ASSERT_TRUE(r.returned);
            EXPECT_EQ(r.value, variant::boolean(false));
            EXPECT_EQ(last_error(), std::make_pair(-1, input_error_text));
        }
        for (const char* document : {"<Document/>", "<Positions/>", "<Document><Other/></Document>"}) {
            SCOPED_TRACE(document);
            auto r =
                h.call("НапечататьТекстовыйДокумент", {variant::string(device), variant::string(document)});
            ASSERT_TRUE(r.returned);
            EXPECT_EQ(r.value, variant::boolean(false));
            EXPECT_EQ(last_error(), std::make_pair(-1, input_error_text));
        }
        auto r = h.call("ОперацияФН", {variant::string(device), variant::integer(1),
                                       variant::string("<ParametersFiscal CashierName=\"К\"/>")});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(false));
        EXPECT_EQ(last_error(), std::make_pair(-1, input_error_text));

        // Text that is not XML at all is the driver's own failure.
        r = process_check("<CheckPackage>", false, device);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.args[3], variant::string("as passed"));
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
    }
    EXPECT_EQ(reg.request_count(), 0u);
    // Input errors are told through the last error alone; nothing is reported on the host
    // connection.
    EXPECT_TRUE(h.connection().errors.empty());
}

// A reference that stands for no character would be read as a zero
// character and cut the request short, or the text handed to 1C.
TEST_F(CheckMethods, ReferencesToNoCharacterAreMalformedInTheCheckAndInTheAnswer) {
    // Builds an otherwise good answer with the reference in the middle of FiscalSign, between 12
    // and 34, so that a sign cut short at that point would be noticed.
    const auto answer = [](const std::string& sign) {
        return script::raw_body("<FiscalCheck DateTime=\"2022-03-31T10:15:00\"><Errorcode>0</Errorcode>"
                                "<ShiftNumber>7</ShiftNumber><TicketNumber>121</TicketNumber>"
                                "<CheckNumber>6</CheckNumber><FiscalSign>12" +
                                sign + "34</FiscalSign></FiscalCheck>");
    };
    // Zero in decimal, in hex and with a leading zero, then both forms without digits.
    for (const std::string reference : {"&#0;", "&#x0;", "&#00;", "&#;", "&#x;"}) {
        SCOPED_TRACE(reference);
        std::string package = sale;
        package.replace(package.find("Молоко"), std::string("Молоко").size(),
                        "Молоко" + reference + "Экстра");
        auto r = process_check(package);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.args[3], variant::string("as passed"));
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
        EXPECT_EQ(reg.request_count(), 0u);

        // Here the bad text comes from the register, so the call returns False with a parse error.
        // The same text in the caller's package, above, makes the call itself fail.
        reg.push(answer(reference));
        r = process_check(sale);
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(false));
        EXPECT_EQ(r.args[3], variant::string("as passed"));
        EXPECT_EQ(last_error(), std::make_pair(-1, std::string("XML parse error")));
        // The sale above did send a request, and the next round expects a count of zero after its
        // first call.
        reg.clear_requests();
    }
    // The same answer with a reference to a character is read.
    reg.push(answer("&#x41;"));
    // &#x41; is the letter A, so 12&#x41;34 is read as 12A34.
    auto r = process_check(sale);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(true));
    EXPECT_NE(r.out(3).find(" FiscalSign=\"12A34\" "), std::string::npos) << r.out(3);
}

// Real marking codes are ASCII with group separators; a serial that is not
// UTF-8 would reach the register in a request it cannot read.
TEST_F(CheckMethods, MarkingSerialThatIsNotUtf8IsRefusedAndNothingIsSent) {
    // C0 80 is a two-byte spelling of the zero character, which UTF-8 forbids, and E9 opens a
    // three-byte sequence that X cannot continue. When adding rows, note that a \x escape takes in
    // all hex digits after it, so the next letter must lie outside A to F.
    const struct {
        const char* what;
        std::string serial;
        bool sent;
    } rows[] = {
        {"0xFF", "ABCDEFG\xFF", false},
        {"overlong C0 80", "ABC\xC0\x80XYZW", false},
        {"lone E9", "ABC\xE9XYZW", false},
        {"group separator", "ABC\x1DXYZW", true},
        {"two-byte sequence", "ABC\xD0\x96XYZW", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reg.clear_requests();
        // base64 returns wide characters, but all of them are ASCII, so copying them one by one
        // into a narrow string below loses nothing.
        const std::wstring code = base64(dm(4607012345678, r.serial));
        const std::string package =
            "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"/>"
            "<Positions><FiscalString Name=\"Сигареты\" Quantity=\"1\" PriceWithDiscount=\"10\" "
            "AmountWithDiscount=\"10\" VATRate=\"12\"><GoodCodeData MarkingCode=\"" +
            std::string(code.begin(), code.end()) +
            "\"/></FiscalString></Positions><Payments Cash=\"10\"/></CheckPackage>";
        auto result = process_check(package);
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.value, variant::boolean(r.sent));
        if (!r.sent) {
            EXPECT_EQ(last_error(), std::make_pair(-1, input_error_text));
            EXPECT_EQ(reg.request_count(), 0u);
            continue;
        }
        const auto requests = reg.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The GTIN is packed as a number and comes out as 14 digits, so 4607012345678 gains a
        // leading zero. The serial follows byte for byte.
        const std::string stamp = "04607012345678" + r.serial;
        EXPECT_NE(requests[0].body.find("<ExciseStamp>" + stamp + "</ExciseStamp>"), std::string::npos)
            << requests[0].body;
        // Reading the stamp back through the parser shows that the request is still well-formed
        // with these bytes in it.
        EXPECT_EQ(requests[0].xml().get<std::string>("FiscalCheck.Commodity.Item.ExciseStamp"), stamp);
    }
}

TEST_F(CheckMethods, AValidCheckForAnUnknownDeviceIsAnInternalError) {
    // One id is a number with no device behind it, the other is not a number; both must end the
    // same way.
    for (const std::string& device : {std::to_string(std::stoul(id) + 1), std::string("abc")}) {
        auto r = process_check(sale, false, device);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.args[3], variant::string("as passed"));
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));

        r = h.call("НапечататьТекстовыйДокумент", {variant::string(device), variant::string(text_document)});
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(last_error(), std::make_pair(-1, internal_error_text));
    }
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(CheckMethods, CheckCopyRepeatsTheLastDocumentWhateverNumberIsNamed) {
    // The number is not used, so an empty one, one that is not numeric and one too large for 32
    // bits must all work like "12".
    for (const char* number : {"12", "", "abc", "99999999999999"}) {
        SCOPED_TRACE(number);
        auto r = h.call("НапечататьКопиюЧека", {variant::string(id), variant::string(number)});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(true));
    }
    const auto requests = reg.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.root, "Repeat");
        EXPECT_EQ(request.body, requests[0].body);
    }
    EXPECT_EQ(requests[0].xml().get<std::string>("Repeat.Type"), "0");
    EXPECT_EQ(reg.state().repeats, 4);
}

TEST_F(CheckMethods, TextDocumentIsPrinted) {
    auto r = h.call("НапечататьТекстовыйДокумент", {variant::string(id), variant::string(text_document)});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(true));
    ASSERT_EQ(request_roots(), (std::vector<std::string>{"Print"}));
    std::vector<std::string> children;
    // Kept in a named variable because get_child returns a reference into the tree. Looping over a
    // temporary would leave that reference dangling.
    const auto request = reg.requests()[0].xml();
    for (const auto& child : request.get_child("Print.Document"))
        children.push_back(child.first);
    // The order of the positions is kept, and the empty TextString still gives a String.
    EXPECT_EQ(children, (std::vector<std::string>{"String", "Barcode", "String"}));
    EXPECT_EQ(reg.state().texts_printed, 1);

    auto log = h.log();
    EXPECT_EQ(ostrel::host::log_count(log, "function: ostrel::proto::proto3_device::print_text_document \"" +
                                               id + "\""),
              1u);
    EXPECT_EQ(ostrel::host::log_count(log, text_document), 1u);

    reg.push(script::error(41, "Print"));
    r = h.call("НапечататьТекстовыйДокумент", {variant::string(id), variant::string(text_document)});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(false));
    EXPECT_EQ(
        last_error(),
        std::make_pair(41, std::string("KKM error: Невозможно выполнить команду из-за ошибки принтера")));
}

TEST_F(CheckMethods, CorrectionChecksAndFiscalStorageOperationsNeverReachTheRegister) {
    auto r = h.call("СформироватьЧекКоррекции",
                    {variant::string(id), variant::string(sale), variant::string("as passed")});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.value, variant::boolean(false));
    EXPECT_EQ(r.args[2], variant::string("as passed"));
    // The refusal leaves code 0 and no text, so a caller cannot tell it from success by the last
    // error and has to look at the returned False.
    EXPECT_EQ(last_error(), std::make_pair(0, std::string()));

    // 1 to 3 return True and each adds an error report on the connection; 0 and 4, just outside
    // that range, return False and add none.
    for (std::int32_t type : {1, 2, 3, 0, 4}) {
        SCOPED_TRACE(type);
        r = h.call("ОперацияФН",
                   {variant::string(id), variant::integer(type), variant::string(fiscal_parameters)});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.value, variant::boolean(type >= 1 && type <= 3));
    }
    // One report for each of the operations 1 to 3.
    ASSERT_EQ(h.connection().errors.size(), 3u);
    for (const auto& report : h.connection().errors)
        EXPECT_EQ(report.code, 1007);
    EXPECT_EQ(reg.request_count(), 0u);
}

} // namespace

namespace {

// Groups thousands and writes a decimal comma, for where the C++ library
// has no named locale of that kind (MinGW's knows only "C").
struct comma_numpunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return ' '; }
    // The grouping string holds group sizes as character values: \3 is a group of three, while the
    // digit "3" would mean 51 in ASCII.
    std::string do_grouping() const override { return "\3"; }
};
// A locale keeps separate facets for each character type, so without this one wide streams would
// go on writing plain numbers.
struct wide_comma_numpunct : std::numpunct<wchar_t> {
    wchar_t do_decimal_point() const override { return L','; }
    wchar_t do_thousands_sep() const override { return L' '; }
    std::string do_grouping() const override { return "\3"; }
};

// A global C++ locale that groups digits and writes a decimal comma, as a
// host application may install for its own use.
class grouping_global_locale {
public:
    grouping_global_locale() {
        std::locale grouping;
        try {
            grouping = std::locale("ru_RU.UTF-8");
        } catch (const std::runtime_error&) {
            // The locale takes ownership of a facet made with the default reference count, so the
            // bare new needs no delete.
            grouping =
                std::locale(std::locale(std::locale::classic(), new comma_numpunct), new wide_comma_numpunct);
        }
        // std::locale::global returns the locale it replaces, which the destructor needs.
        previous_ = std::locale::global(grouping);
    }
    ~grouping_global_locale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

} // namespace

TEST_F(CheckMethods, NumbersStayPlainUnderTheHostsGlobalLocale) {
    // The amounts are large enough to be grouped: under such a locale a stream would write 61234.5
    // with a separator after 61 and a decimal comma.
    const std::string big_sale =
        "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"/>"
        "<Positions><FiscalString Name=\"Телевизор\" Quantity=\"2\" PriceWithDiscount=\"61234.5\" "
        "AmountWithDiscount=\"122469\" VATRate=\"12\"/></Positions><Payments Cash=\"122469\"/>"
        "</CheckPackage>";
    // This must run before the locale changes, since its request is the yardstick for the second
    // one.
    auto classic = process_check(big_sale);
    ASSERT_TRUE(classic.returned && classic.boolean());

    // The object needs a name: an unnamed temporary would restore the old locale at the end of the
    // statement, and the second check would run without grouping.
    grouping_global_locale locale;
    auto grouped = process_check(big_sale);
    ASSERT_TRUE(grouped.returned && grouped.boolean());

    const auto requests = reg.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, requests[0].body);
    // 61234.5 is split into 61234 whole units and 50 hundredths, neither with a separator.
    EXPECT_NE(requests[1].body.find("<Bills>61234</Bills><Coins>50</Coins>"), std::string::npos)
        << requests[1].body;
    EXPECT_NE(grouped.out(3).find(" ShiftNumber=\"7\" "), std::string::npos) << grouped.out(3);
    // The year is a four-digit number too and would be split after the 2 if it were written
    // through the global locale.
    EXPECT_NE(grouped.out(3).find(" DateTime=\"2022-03-31T10:15:00\" "), std::string::npos) << grouped.out(3);
}
