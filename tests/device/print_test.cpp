/*
 * Runs the blocking calls for printing text, moving cash, repeating and opening the drawer against
 * an emulated register, and compares the XML it received with the expected text. Each test makes a
 * call, reads the request back from the emulator, then checks the emulator's state or the model
 * error. A refusal before sending shows as code 0 of the internal kind; a bad or failing answer
 * shows as the register's code, or -1, of the kkm kind. Register state lasts for a whole test, so
 * expected totals depend on the order of the rows.
 */
#include "device/printer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "device_support.h"
#include "exchange_support.h"

using namespace ostrel;
using namespace ostrel::process;
using ostrel::emulator::script;
using ostrel::test::expect_model_error;
using ostrel::test::fragment;

namespace {

using kkm::details::barcode;
using kkm::details::document_position;
using kkm::details::document_position_kind;
using kkm::details::text_string;

// Content and kind are stored side by side and can disagree; this helper and barcode_line keep
// them matched, and one test builds a mismatched pair by hand.
document_position text_line(std::optional<std::wstring> text) {
    return document_position{text_string{std::move(text)}, document_position_kind::text_line};
}
document_position barcode_line(std::optional<std::wstring> type, std::optional<std::wstring> value) {
    return document_position{barcode{std::move(type), std::move(value)}, document_position_kind::barcode};
}

struct print_test : ostrel::test::exchange_test {};

} // namespace

TEST_F(print_test, print_sends_every_text_line_and_the_known_barcodes_in_order) {
    struct row {
        const char* what;
        kkm::document_package document;
        std::string sent;
    };
    // An absent text still prints as an empty String element, while a barcode with no value or
    // with an unknown type is dropped without an error, and the lines around it are still sent.
    const row rows[] = {
        {"empty package", {}, "<Document/>"},
        {"text line without text", {text_line(std::nullopt)}, "<Document><String/></Document>"},
        {"text, QR, text",
         {text_line(L"Итого"), barcode_line(L"QR", L"aHR0cA=="), text_line(L"Спасибо")},
         "<Document><String>Итого</String><Barcode><ValueBarcode>aHR0cA==</ValueBarcode>"
         "<TypeBarcode type=\"base64\">9</TypeBarcode></Barcode><String>Спасибо</String></Document>"},
        {"barcode without a value, and an unknown type",
         {barcode_line(L"EAN13", std::nullopt), text_line(L"a"), barcode_line(L"UPC", L"MQ==")},
         "<Document><String>a</String></Document>"},
    };
    for (const auto& r : rows) {
        // Without this, last_request could return the previous row's request if the current call
        // sent none.
        reg.clear_requests();
        EXPECT_NO_THROW(blocking().print_text(r.document)) << r.what;
        const auto request = last_request();
        EXPECT_EQ(request.root, "Print") << r.what;
        EXPECT_EQ(fragment(request.xml(), "Print"),
                  "<Print><User>kassir</User><Password>pw</Password>" + r.sent + "</Print>")
            << r.what;
    }
    // The four accepted requests and the four String elements (0 + 1 + 2 + 1) both give this
    // total, so a new row may change it.
    EXPECT_EQ(reg.state().texts_printed, 4);

    // A line whose kind does not match what it holds: nothing is sent.
    reg.clear_requests();
    // The valid first line shows that the whole document is checked before sending: one bad line
    // stops the good one too.
    const kkm::document_package mismatched = {
        text_line(L"a"), document_position{text_string{L"b"}, document_position_kind::barcode}};
    expect_model_error([&] { blocking().print_text(mismatched); }, 0, error_kind::internal);
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(print_test, cash_in_puts_in_above_zero_and_takes_out_otherwise) {
    struct row {
        double amount;
        std::string sent;
        std::int64_t cash_after; // in cents
    };
    // The balances build on each other from 1'000'000 cents: +15'050 gives 1'015'050, -2'000 gives
    // 1'013'050, and so on, so rows cannot be reordered alone. Coins is left out when it is zero,
    // but Bills is written even then, as -0.01 shows. The sign goes into Operation and the sum
    // itself is positive.
    const row rows[] = {
        {150.5, "<Operation>0</Operation><Sum><Bills>150</Bills><Coins>50</Coins></Sum>", 1'015'050},
        {-20, "<Operation>1</Operation><Sum><Bills>20</Bills></Sum>", 1'013'050},
        {1234567.89, "<Operation>0</Operation><Sum><Bills>1234567</Bills><Coins>89</Coins></Sum>",
         124'469'839},
        {-0.01, "<Operation>1</Operation><Sum><Bills>0</Bills><Coins>1</Coins></Sum>", 124'469'838},
    };
    for (const auto& r : rows) {
        EXPECT_NO_THROW(blocking().cash_in(r.amount)) << r.amount;
        EXPECT_EQ(fragment(last_request().xml(), "CashInOut"),
                  "<CashInOut><User>kassir</User><Password>pw</Password>" + r.sent + "</CashInOut>")
            << r.amount;
        EXPECT_EQ(reg.state().cash_cents, r.cash_after) << r.amount;
    }

    // Zero is a taking out of nothing, which this register refuses.
    for (const double zero : {0.0, -0.0}) {
        // Negative zero compares equal to 0.0, so both take the same branch and no minus sign
        // reaches Bills. The request does go out here; the refusal comes back from the register as
        // code 51.
        expect_model_error([&] { blocking().cash_in(zero); }, 51, error_kind::kkm);
        EXPECT_EQ(fragment(last_request().xml(), "CashInOut.Operation"), "<Operation>1</Operation>");
        EXPECT_EQ(fragment(last_request().xml(), "CashInOut.Sum"), "<Sum><Bills>0</Bills></Sum>");
    }

    // Amounts the money node cannot carry go nowhere.
    reg.clear_requests();
    // 1e17 is finite, but in cents it is 1e19, above the signed 64-bit maximum of about 9.2e18.
    for (const double amount :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), 1e17}) {
        expect_model_error([&] { blocking().cash_in(amount); }, 0, error_kind::internal);
    }
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(print_test, repeat_and_periphery_carry_their_fixed_child) {
    blocking().repeat();
    EXPECT_EQ(fragment(last_request().xml(), "Repeat"),
              "<Repeat><User>kassir</User><Password>pw</Password><Type>0</Type></Repeat>");
    blocking().open_drawer();
    EXPECT_EQ(fragment(last_request().xml(), "Periphery"),
              "<Periphery><User>kassir</User><Password>pw</Password><Drawer>1</Drawer></Periphery>");
    // One call was made of each, so a count of 1 also shows that the request did not go out twice.
    EXPECT_EQ(reg.state().repeats, 1);
    EXPECT_EQ(reg.state().drawer_openings, 1);
}

TEST_F(print_test, answers_carry_nothing_but_the_errorcode) {
    struct row {
        const char* what;
        script answer;
        std::int32_t code; // 0: success
    };
    const row rows[] = {
        {"Errorcode 0 alone", script::raw_body("<Print><Errorcode>0</Errorcode></Print>"), 0},
        {"register error", script::error(3), 3},
        {"another root", script::wrong_root("Status"), -1},
        {"no Errorcode", script::missing("Errorcode"), -1},
        {"Errorcode not a number", script::raw_body("<Print><Errorcode>x</Errorcode></Print>"), -1},
    };
    for (const auto& r : rows) {
        // The queued answer is consumed by the very next call, so each push is paired with one
        // request.
        reg.push(r.answer);
        if (r.code == 0)
            EXPECT_NO_THROW(blocking().print_text({text_line(L"a")})) << r.what;
        else
            expect_model_error([&] { blocking().print_text({text_line(L"a")}); }, r.code, error_kind::kkm,
                               r.what);
    }
    reg.push(script::error(7, "Periphery"));
    expect_model_error([&] { blocking().open_drawer(); }, 7, error_kind::kkm);
    reg.push(script::error(41, "Repeat"));
    expect_model_error([&] { blocking().repeat(); }, 41, error_kind::kkm);
    // An answer that would suit print_text is refused for cash_in, because the root must match the
    // request that was sent.
    reg.push(script::wrong_root("Print", "CashInOut"));
    expect_model_error([&] { blocking().cash_in(5); }, -1, error_kind::kkm);
}
