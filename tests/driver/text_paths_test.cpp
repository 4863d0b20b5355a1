// Cyrillic and astral characters on their way from 1C to the register's bytes
// and from the register's answers back to 1C. Where wchar_t is 16-bit (the
// Windows build) an astral character is a surrogate pair all the way through
// the wide trees.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/driver/register_support.h"

namespace {

using namespace ostrel::test;

// Drives the register through 1C method calls and checks that texts with Cyrillic and astral
// characters keep their characters in both directions. Outgoing texts are compared byte by byte
// with the request bodies that reg recorded; incoming ones are planted in the register's state and
// looked for in the call's output parameter. Each test first opens the device, because the id from
// open() is the first argument of each later call. A call that fails still returns, with false as
// its value and the reason in last_error().
class TextPaths : public register_test {};

TEST_F(TextPaths, OneCsTextsReachTheRegisterAsUtf8) {
    const std::string id = open();
    // Drops what open() may have sent, so that index 0 below is the sale and index 1 the print.
    reg.clear_requests();
    const std::string check =
        "<CheckPackage><Parameters CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\" "
        "CustomerEmail=\"😀@острел.kz\"/><Positions><FiscalString Name=\"Молоко 🥛\" "
        "Quantity=\"1\" "
        "PriceWithDiscount=\"45.5\" AmountWithDiscount=\"45.5\" VATRate=\"12\"/>"
        "<TextString Text=\"Спасибо \U0010FFFF\"/></Positions><Payments Cash=\"45.5\"/></CheckPackage>";
    auto r = h.call("СформироватьЧек",
                    {variant::string(id), variant::boolean(false), variant::string(check), variant::empty()});
    ASSERT_TRUE(r.returned);
    ASSERT_EQ(r.value, variant::boolean(true)) << last_error().second;
    const std::string document =
        "<Document><Positions><TextString Text=\"Итог 🧾\"/></Positions></Document>";
    r = h.call("НапечататьТекстовыйДокумент", {variant::string(id), variant::string(document)});
    ASSERT_TRUE(r.returned);
    ASSERT_EQ(r.value, variant::boolean(true)) << last_error().second;

    const auto requests = reg.requests();
    // Has to be an ASSERT: the lines below index both requests.
    ASSERT_EQ(request_roots(), (std::vector<std::string>{"FiscalCheck", "Print"}));
    const std::string& sale = requests[0].body;
    // The exact bytes: one 4-byte sequence per character, nothing in between.
    EXPECT_NE(sale.find("<Name>\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE \xF0\x9F\xA5\x9B</Name>"),
              std::string::npos)
        << sale;
    EXPECT_NE(sale.find("Email=\"\xF0\x9F\x98\x80@"), std::string::npos) << sale;
    // U+10FFFF is the last code point there is, and F4 8F BF BF the highest valid UTF-8 sequence.
    EXPECT_NE(sale.find("<String>Спасибо \xF4\x8F\xBF\xBF</String>"), std::string::npos) << sale;
    EXPECT_NE(requests[1].body.find("<String>Итог \xF0\x9F\xA7\xBE</String>"), std::string::npos)
        << requests[1].body;
    // In UTF-8 the byte ED leads only U+D000 to U+DFFF. No text here has a character from that
    // range, so an ED could only be half of a surrogate pair.
    for (const auto& request : requests)
        EXPECT_EQ(request.body.find('\xED'), std::string::npos) << "a surrogate encoded on its own";

    // The input's trace record is UTF-8 in the log too.
    EXPECT_EQ(ostrel::host::log_count(h.log(), document), 1u);
}

TEST_F(TextPaths, RegistersTextsReachOneCAsUtf16) {
    struct row {
        const char* what;
        std::string sent;
        std::string seen;
    };
    // ED A0 80 decodes to the lone surrogate D800 and becomes one U+FFFD. ED A0 BD ED B8 80 holds
    // D83D and DE00, the halves of U+1F600, yet they are not joined: each becomes its own U+FFFD.
    const row rows[] = {
        {"Cyrillic and astral", "ТОО Острел 🥛\U0010FFFF", "ТОО Острел 🥛\U0010FFFF"},
        {"a surrogate in three bytes", "a\xED\xA0\x80z", "a\uFFFDz"},
        {"a pair in three bytes each", "a\xED\xA0\xBD\xED\xB8\x80z", "a\uFFFD\uFFFDz"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reg.modify([&r](register_state& st) { st.info.org_title = r.sent; });
        const std::string id = open();
        auto kkt = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::empty()});
        ASSERT_TRUE(kkt.returned);
        ASSERT_EQ(kkt.value, variant::boolean(true));
        // The space before the name and the closing quote pin the whole attribute, so text added
        // at either end of the value would fail.
        EXPECT_NE(kkt.out(1).find(" CompanyName=\"" + r.seen + "\" "), std::string::npos) << kkt.out(1);
        // Closes the device so that the next row opens it anew with its own title.
        ASSERT_TRUE(h.call("Отключить", {variant::string(id)}).boolean());
    }
}

TEST_F(TextPaths, AnAnswerThatIsNoUtf8IsAnXmlError) {
    const std::string id = open();
    // FF occurs in no UTF-8 sequence. Unlike the encoded surrogates above, it is not replaced but
    // fails the whole call.
    reg.modify([](register_state& st) { st.info.org_title = "a\xFFz"; });
    auto kkt = h.call("ПолучитьПараметрыККТ", {variant::string(id), variant::empty()});
    ASSERT_TRUE(kkt.returned);
    EXPECT_EQ(kkt.value, variant::boolean(false));
    EXPECT_EQ(last_error(), std::make_pair(-1, std::string("XML parse error")));
}

} // namespace
