/*
 * Sends check records through a device to an emulated register and compares the FiscalCheck XML
 * that arrives with the XML expected for each record. The builders at the top make goods, text and
 * barcode lines, and sale wraps them into a check of which a test changes only the part it is
 * about. Tests that look only at the request can use sent, which ignores the register's verdict;
 * tests of refusals, totals and answers call process_check directly. Table rows share one device,
 * so a failing exchange must leave it usable for the next row.
 */
#include "device/exchanges.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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
using kkm::details::fiscal_string;
using kkm::details::position;
using kkm::details::position_kind;
using kkm::details::text_string;

// The price is the one after the discount, and the discount belongs to the whole line, not to one
// unit. The request gives the price before it: goods(2, 99.74, 0.5) goes out as 99.74 + 0.5 / 2 =
// 99.99 with a DiscountSum of 0.50. A negative discount is a markup.
fiscal_string goods(double quantity, double price, std::optional<double> discount = std::nullopt,
                    std::wstring vat_rate = L"none") {
    fiscal_string line;
    line.name = L"Молоко";
    line.quantity = quantity;
    line.price_with_discount = price;
    line.amount_with_discount = quantity * price;
    line.discount_amount = discount;
    line.vat_rate = std::move(vat_rate);
    return line;
}

fiscal_string marked(std::string marking) {
    auto line = goods(1, 5);
    line.good_code_data = kkm::details::good_code_data{std::move(marking), L"code"};
    return line;
}

// A position holds its line and its kind separately, so the two can disagree. The builders here
// keep them in step; a mismatch is refused when the request is built.
position of(fiscal_string line) {
    return position{std::move(line), position_kind::goods_line};
}
position text_line(std::optional<std::wstring> text) {
    return position{text_string{std::move(text)}, position_kind::text_line};
}
position barcode_line(std::optional<std::wstring> type, std::optional<std::wstring> value) {
    return position{barcode{std::move(type), std::move(value)}, position_kind::barcode};
}

kkm::check sale(std::list<position> positions = {}, kkm::details::payments payments = {}) {
    kkm::check check;
    check.header.cashier_name = L"Иванова";
    check.header.operation_type = 1;
    check.positions = std::move(positions);
    check.payments = payments;
    return check;
}

struct fiscal_check_test : ostrel::test::exchange_test {
    // Sends the check and returns what the register read, whatever it answered.
    boost::property_tree::ptree sent(const kkm::check& check) {
        // Without this, a check refused before sending could be judged by the request of an
        // earlier row.
        reg.clear_requests();
        try {
            blocking().process_check(check);
        } catch (const model_error&) {
        }
        return last_request().xml();
    }
};

} // namespace

// Compares the raw body, so element order and the line break after the declaration count too. The
// price is 99.99 + 0.5 / 2 = 100.24, sent as 100 Bills and 24 Coins. The text and barcode lines
// move to Document, although one of them stands before the goods.
TEST_F(fiscal_check_test, a_whole_check_in_the_order_the_register_reads_it) {
    auto milk = goods(2, 99.99, 0.5, L"12");
    milk.measurement_unit = L"шт";
    milk.department = 3;
    // The amounts are positional: 150.10 is cash, and the 5 in third place is a prepayment, which
    // leaves no Payment in the request.
    auto check = sale({text_line(L"Спасибо"), of(milk), barcode_line(L"QR", L"aHR0cA==")},
                      {150.10, std::nullopt, 5, std::nullopt, std::nullopt});
    check.header.customer_email = L"a@b.kz";

    const auto result = blocking().process_check(check);
    ASSERT_TRUE(result);
    const auto body = last_request().body;
    EXPECT_EQ(
        body,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FiscalCheck><User>kassir</User>"
        "<Password>pw</Password><Operation>2</Operation><Commodity round=\"2\"><Item>"
        "<Name>Молоко</Name><Quantity>2000</Quantity><MeasurementUnit>шт</MeasurementUnit>"
        "<Price><Bills>100</Bills><Coins>24</Coins></Price><DiscountSum><Bills>0</Bills><Coins>50</Coins>"
        "</DiscountSum><Section>3</Section><Taxes><Tax><Vat>12000</Vat>"
        "<Vatname>НДС</Vatname><Vatinprice>true</Vatinprice></Tax></Taxes></Item></Commodity>"
        "<Document><String>Спасибо</String><Barcode><ValueBarcode>aHR0cA==</ValueBarcode>"
        "<TypeBarcode type=\"base64\">9</TypeBarcode></Barcode></Document><Payments><Payment>"
        "<Paymenttype>0</Paymenttype><Sum><Bills>150</Bills><Coins>10</Coins></Sum></Payment>"
        "</Payments><Customer Email=\"a@b.kz\"/></FiscalCheck>");
}

TEST_F(fiscal_check_test, operation_types_map_to_register_codes) {
    // Types 1 and 2 go up by one, 3 and 4 go down by three. Their neighbours 0 and 5 are refused
    // in a later test.
    const std::pair<std::int32_t, const char*> rows[] = {{1, "2"}, {2, "3"}, {3, "0"}, {4, "1"}};
    for (const auto& [type, code] : rows) {
        auto check = sale({of(goods(1, 10))}, {10, {}, {}, {}, {}});
        check.header.operation_type = type;
        EXPECT_EQ(sent(check).get<std::string>("FiscalCheck.Operation"), code) << type;
    }
}

// Quantity goes in thousandths with halves rounded up: 1.2345 gives 1235 and 0.0005 gives 1. Bills
// is present even when it is 0, Coins only when the hundredths are not 0. The sign of the discount
// picks DiscountSum or MarkupSum, whose amount is positive: -0.6 on a price of 10 gives 9.40 and a
// MarkupSum of 0.60. A discount of 0.004 either way rounds to nothing and leaves no element.
TEST_F(fiscal_check_test, goods_lines_quantity_price_rule_section_and_tax) {
    struct row {
        const char* what;
        fiscal_string line;
        std::string item; // the Item after its Name
    };
    auto in_section = goods(1, 5);
    in_section.department = 3;
    // The end of an Item with no department and the rate "none": the section falls back to 1 and
    // there is no Taxes. A rate of 0 differs, as it does send a Tax with Vat 0.
    const std::string no_tax = "<Section>1</Section></Item>";
    // 2147483.647 is the largest quantity whose thousandths fit in a signed 32-bit number. Vat is
    // the rate times 1000, and only the number before a slash counts, so 12/112 gives 12000 just
    // as 12 does.
    const row rows[] = {
        {"quantity 1", goods(1, 5), "<Quantity>1000</Quantity><Price><Bills>5</Bills></Price>" + no_tax},
        {"quantity 0.5", goods(0.5, 5), "<Quantity>500</Quantity><Price><Bills>5</Bills></Price>" + no_tax},
        {"quantity rounded up", goods(1.2345, 5),
         "<Quantity>1235</Quantity><Price><Bills>5</Bills></Price>" + no_tax},
        {"half a thousandth", goods(0.0005, 5),
         "<Quantity>1</Quantity><Price><Bills>5</Bills></Price>" + no_tax},
        {"largest quantity", goods(2147483.647, 5),
         "<Quantity>2147483647</Quantity><Price><Bills>5</Bills></Price>" + no_tax},
        {"price with coins", goods(1, 12.34),
         "<Quantity>1000</Quantity><Price><Bills>12</Bills><Coins>34</Coins></Price>" + no_tax},
        {"negative whole price", goods(1, -5),
         "<Quantity>1000</Quantity><Price><Bills>-5</Bills></Price>" + no_tax},
        {"discount 10", goods(1, 90, 10),
         "<Quantity>1000</Quantity><Price><Bills>100</Bills></Price><DiscountSum><Bills>10</Bills>"
         "</DiscountSum>" +
             no_tax},
        {"discount below a unit over two", goods(2, 99.74, 0.5),
         "<Quantity>2000</Quantity><Price><Bills>99</Bills><Coins>99</Coins></Price><DiscountSum><Bills>0"
         "</Bills><Coins>50</Coins></DiscountSum>" +
             no_tax},
        {"discount 1.5", goods(1, 8.5, 1.5),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills></Price><DiscountSum><Bills>1</Bills><Coins>50"
         "</Coins></DiscountSum>" +
             no_tax},
        {"discount 9.99", goods(1, 89.91, 9.99),
         "<Quantity>1000</Quantity><Price><Bills>99</Bills><Coins>90</Coins></Price><DiscountSum><Bills>9"
         "</Bills><Coins>99</Coins></DiscountSum>" +
             no_tax},
        {"discount 0.99", goods(1, 10, 0.99),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills><Coins>99</Coins></Price><DiscountSum><Bills>0"
         "</Bills><Coins>99</Coins></DiscountSum>" +
             no_tax},
        {"discount 0.01", goods(1, 10, 0.01),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills><Coins>1</Coins></Price><DiscountSum><Bills>0"
         "</Bills><Coins>1</Coins></DiscountSum>" +
             no_tax},
        {"discount 0.004", goods(1, 10, 0.004),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills></Price>" + no_tax},
        {"markup 0.3", goods(1, 10.3, -0.3),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills></Price><MarkupSum><Bills>0</Bills><Coins>30"
         "</Coins></MarkupSum>" +
             no_tax},
        {"markup 0.6", goods(1, 10, -0.6),
         "<Quantity>1000</Quantity><Price><Bills>9</Bills><Coins>40</Coins></Price><MarkupSum><Bills>0"
         "</Bills><Coins>60</Coins></MarkupSum>" +
             no_tax},
        {"markup 0.004", goods(1, 10, -0.004),
         "<Quantity>1000</Quantity><Price><Bills>10</Bills></Price>" + no_tax},
        {"department", in_section,
         "<Quantity>1000</Quantity><Price><Bills>5</Bills></Price><Section>3</Section></Item>"},
        {"rate 0", goods(1, 5, std::nullopt, L"0"),
         "<Quantity>1000</Quantity><Price><Bills>5</Bills></Price><Section>1</Section><Taxes><Tax>"
         "<Vat>0</Vat><Vatname>НДС</Vatname><Vatinprice>true</Vatinprice></Tax></Taxes></Item>"},
        {"rate 12/112", goods(1, 5, std::nullopt, L"12/112"),
         "<Quantity>1000</Quantity><Price><Bills>5</Bills></Price><Section>1</Section><Taxes><Tax>"
         "<Vat>12000</Vat><Vatname>НДС</Vatname><Vatinprice>true</Vatinprice></Tax></Taxes></Item>"},
    };
    for (const auto& r : rows) {
        const auto item = fragment(sent(sale({of(r.line)})), "FiscalCheck.Commodity.Item");
        EXPECT_EQ(item, "<Item><Name>Молоко</Name>" + r.item) << r.what;
    }
}

TEST_F(fiscal_check_test, the_register_counts_the_total_that_1c_counted) {
    // 3 x 33.33 less 0.01 is 99.98, which 1C gives with its price rounded to 33.33.
    auto three = goods(3, 33.33, 0.01);
    // goods has put 3 x 33.33 = 99.99 here, one hundredth too much.
    three.amount_with_discount = 99.98;
    const fiscal_string lines[] = {
        goods(1, 90, 10),   goods(2, 99.74, 0.5), goods(1, 8.5, 1.5),   goods(1, 89.91, 9.99),
        goods(1, 10, 0.99), goods(1, 10.3, -0.3), goods(1, 10, -0.004), three};
    auto check = sale();
    double total = 0;
    for (const auto& line : lines) {
        check.positions.push_back(of(line));
        total += line.amount_with_discount;
    }
    check.payments.cash = total;
    // Index 2 is the register code that operation type 1 goes out as. The value is copied before
    // the check, so the differences below cover this check alone.
    const auto sale_counter = reg.state().counters[2];
    ASSERT_TRUE(blocking().process_check(check));
    const auto counted = reg.state().counters[2];
    EXPECT_EQ(counted.check_count, sale_counter.check_count + 1);
    EXPECT_EQ(counted.total_cents - sale_counter.total_cents, std::llround(total * 100));
}

// Each row fails while the request is being built, which is what code 0 and kind internal stand
// for. A discount or markup on quantity 0 cannot be spread over units. 2147483.648 and
// -2147483.649 are one thousandth past the ends of the 32-bit range, and a rate of 3000000
// overflows only once multiplied by 1000. A negative price must be whole: -5 passes in the goods
// table, -5.25 and -0.005 do not.
TEST_F(fiscal_check_test, checks_the_request_cannot_carry_are_refused_before_sending) {
    struct row {
        const char* what;
        kkm::check check;
    };
    auto operation = [](std::int32_t type) {
        auto check = sale({of(goods(1, 5))});
        check.header.operation_type = type;
        return check;
    };
    auto mismatched = sale();
    mismatched.positions.push_back(position{text_string{L"x"}, position_kind::goods_line});
    // Ordered comparisons with NaN are false, so a range test that only asks whether a value is
    // too large or too small lets it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The marking with a zero byte states its length, 22, because a string built from the literal
    // alone would stop at the zero.
    const row rows[] = {
        {"operation type 0", operation(0)},
        {"operation type 5", operation(5)},
        {"discount on quantity 0", sale({of(goods(0, 5, 1))})},
        {"markup on quantity 0", sale({of(goods(0, 5, -1))})},
        {"thousandths beyond 32 bits", sale({of(goods(2147483.648, 5))})},
        {"negative thousandths beyond 32 bits", sale({of(goods(-2147483.649, 5))})},
        {"quantity not a number", sale({of(goods(nan, 5))})},
        {"VAT rate None", sale({of(goods(1, 5, std::nullopt, L"None"))})},
        {"VAT rate empty", sale({of(goods(1, 5, std::nullopt, L""))})},
        {"VAT rate beyond stoi", sale({of(goods(1, 5, std::nullopt, L"99999999999"))})},
        {"VAT in thousandths beyond 32 bits", sale({of(goods(1, 5, std::nullopt, L"3000000"))})},
        {"price beyond the money node", sale({of(goods(1, 1e300))})},
        {"negative price with hundredths", sale({of(goods(1, -5.25))})},
        {"negative price below a unit", sale({of(goods(1, -0.005))})},
        {"payment beyond the money node", sale({of(goods(1, 5))}, {1e300, {}, {}, {}, {}})},
        {"kind that does not match the line", mismatched},
        {"zero byte in a marking", sale({of(marked(std::string("04607012345678ABC\0DEFG", 22)))})},
    };
    for (const auto& r : rows) {
        expect_model_error([&] { blocking().process_check(r.check); }, 0, error_kind::internal, r.what);
        EXPECT_EQ(reg.request_count(), 0u) << r.what;
    }
    // The refusals leave the device working.
    EXPECT_TRUE(blocking().process_check(sale({of(goods(1, 5))}, {5, {}, {}, {}, {}})));
}

// Text lines and barcodes keep their order in the check, while goods between them go to Commodity.
// A barcode without a value or type, or with a type not spelled exactly as known, is left out and
// the check still goes; a mismatched kind would stop it. When nothing remains, Document itself is
// absent, but a text line without text still gives an empty String.
TEST_F(fiscal_check_test, document_holds_only_text_lines_and_known_barcodes) {
    struct row {
        const char* what;
        std::list<position> positions;
        std::string document;
    };
    // Text in brackets is what fragment returns for a path that the request does not have.
    const row rows[] = {
        {"text line without text", {text_line(std::nullopt)}, "<Document><String/></Document>"},
        {"lines in check order",
         {text_line(L"a"), of(goods(1, 5)), barcode_line(L"EAN13", L"NDYwMQ=="), text_line(L"b")},
         "<Document><String>a</String><Barcode><ValueBarcode>NDYwMQ==</ValueBarcode>"
         "<TypeBarcode type=\"base64\">2</TypeBarcode></Barcode><String>b</String></Document>"},
        {"EAN8 and CODE39 side by side",
         {barcode_line(L"EAN8", L"MQ=="), barcode_line(L"CODE39", L"Mg==")},
         "<Document><Barcode><ValueBarcode>MQ==</ValueBarcode><TypeBarcode type=\"base64\">3</TypeBarcode>"
         "</Barcode><Barcode><ValueBarcode>Mg==</ValueBarcode><TypeBarcode type=\"base64\">4</TypeBarcode>"
         "</Barcode></Document>"},
        {"type in lower case", {barcode_line(L"ean13", L"MQ==")}, "(no FiscalCheck.Document)"},
        {"unknown type", {barcode_line(L"PDF417", L"MQ==")}, "(no FiscalCheck.Document)"},
        {"barcode without a value", {barcode_line(L"QR", std::nullopt)}, "(no FiscalCheck.Document)"},
        {"barcode without a type", {barcode_line(std::nullopt, L"MQ==")}, "(no FiscalCheck.Document)"},
        {"goods only", {of(goods(1, 5))}, "(no FiscalCheck.Document)"},
    };
    for (const auto& r : rows) {
        const auto tree = sent(sale(r.positions));
        EXPECT_EQ(fragment(tree, "FiscalCheck.Document"), r.document) << r.what;
    }
    EXPECT_EQ(fragment(sent(sale()), "FiscalCheck.Commodity"), "<Commodity round=\"2\"/>");
}

// The order sent is cash, electronic, barter, postpayment with types 0, 1, 3, 2, which follows
// neither the record nor the numbers. A prepayment is not sent. An amount must reach 0.01 before
// rounding: 0.0099 would round to 0.01 but is dropped. Zero, negative and NaN amounts are dropped
// too, whereas a NaN quantity refuses the check.
TEST_F(fiscal_check_test, payments_in_fixed_order_with_amounts_to_the_hundredth) {
    using kkm::details::payments;
    const std::optional<double> none;
    struct row {
        const char* what;
        payments paid; // cash, electronic, prepayment, postpayment, barter
        std::string sent;
    };
    auto payment = [](int type, const std::string& sum) {
        return "<Payment><Paymenttype>" + std::to_string(type) + "</Paymenttype><Sum>" + sum +
               "</Sum></Payment>";
    };
    const row rows[] = {
        {"no amount", {}, "<Payments/>"},
        {"prepayment alone", {none, none, 100.0, none, none}, "<Payments/>"},
        {"cash 150.10",
         {150.10, none, none, none, none},
         "<Payments>" + payment(0, "<Bills>150</Bills><Coins>10</Coins>") + "</Payments>"},
        {"cash 1234567.89",
         {1234567.89, none, none, none, none},
         "<Payments>" + payment(0, "<Bills>1234567</Bills><Coins>89</Coins>") + "</Payments>"},
        {"cash 0.01",
         {0.01, none, none, none, none},
         "<Payments>" + payment(0, "<Bills>0</Bills><Coins>1</Coins>") + "</Payments>"},
        {"cash below 0.01", {0.0099, none, none, none, none}, "<Payments/>"},
        {"cash 0", {0.0, none, none, none, none}, "<Payments/>"},
        {"cash negative", {-5.0, none, none, none, none}, "<Payments/>"},
        {"cash not a number",
         {std::numeric_limits<double>::quiet_NaN(), none, none, none, none},
         "<Payments/>"},
        {"every kind",
         {1.0, 2.0, 3.0, 4.0, 5.0},
         "<Payments>" + payment(0, "<Bills>1</Bills>") + payment(1, "<Bills>2</Bills>") +
             payment(3, "<Bills>5</Bills>") + payment(2, "<Bills>4</Bills>") + "</Payments>"},
        {"barter, cash and postpayment",
         {7.0, none, none, 9.0, 8.0},
         "<Payments>" + payment(0, "<Bills>7</Bills>") + payment(3, "<Bills>8</Bills>") +
             payment(2, "<Bills>9</Bills>") + "</Payments>"},
    };
    for (const auto& r : rows) {
        const auto tree = sent(sale({of(goods(1, 1234567.89))}, r.paid));
        EXPECT_EQ(fragment(tree, "FiscalCheck.Payments"), r.sent) << r.what;
    }
}

// An INN counts only when it is not empty, but an e-mail or phone counts as soon as it is set,
// even to an empty string. With both INN and phone empty, Customer has an empty Phone and no INN.
TEST_F(fiscal_check_test, customer_only_with_an_inn_an_email_or_a_phone) {
    struct row {
        const char* what;
        std::optional<std::wstring> inn, email, phone;
        std::string sent;
    };
    const row rows[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "(no FiscalCheck.Customer)"},
        {"empty INN alone", L"", std::nullopt, std::nullopt, "(no FiscalCheck.Customer)"},
        {"empty e-mail", std::nullopt, L"", std::nullopt, "<Customer Email=\"\"/>"},
        {"empty phone", L"", std::nullopt, L"", "<Customer Phone=\"\"/>"},
        {"all three", L"123456789012", L"a@b.kz", L"+77010000000",
         "<Customer INN=\"123456789012\" Email=\"a@b.kz\" Phone=\"+77010000000\"/>"},
        {"INN alone", L"123456789012", std::nullopt, std::nullopt, "<Customer INN=\"123456789012\"/>"},
    };
    for (const auto& r : rows) {
        auto check = sale({of(goods(1, 5))});
        // The INN sits in an optional record that must be created before it is filled. Rows
        // without an INN leave that record absent, which is a separate case from an empty INN.
        if (r.inn) {
            check.header.customer_detail.emplace();
            check.header.customer_detail->inn = *r.inn;
        }
        check.header.customer_email = r.email;
        check.header.customer_phone = r.phone;
        EXPECT_EQ(fragment(sent(check), "FiscalCheck.Customer"), r.sent) << r.what;
    }
}

// The stamp must arrive unchanged except for XML escaping. Each marking is looked for in the raw
// body, where the escaping is visible, and then measured after parsing, where it is undone.
TEST_F(fiscal_check_test, excise_stamp_goes_byte_for_byte) {
    // GTIN 4607012345678 and serial "ABCdef12"; the padding gives no byte.
    const auto padded = kkm::details::good_code_data::parse_marking(L"RE0EMKdVl05BQkNkZWYxMg==");
    // An ASSERT, because the value is dereferenced below. The 13 digits of the GTIN come out as 14
    // with a leading zero, followed by the 8 characters of the serial.
    ASSERT_EQ(padded, std::string("04607012345678ABCdef12"));
    const std::string with_markup = "04607012345678A<&>\"'B";
    const std::string blanks = "04607012345678       ";
    std::vector<std::string> markings = {*padded, with_markup, blanks};
    // Every control byte but zero goes as it is, the group separator of real codes among them.
    for (char c = 0x01; c < 0x20; ++c)
        markings.push_back("04607012345678ABC" + std::string(1, c) + "91ee07");
    // The literal is split because a hex escape takes in the hex digits that follow it, and 91ee07
    // would become part of it.
    markings.push_back("04607012345678ABC\x7F" + std::string("91ee07"));

    for (const auto& marking : markings) {
        SCOPED_TRACE(testing::PrintToString(marking));
        ASSERT_TRUE(blocking().process_check(sale({of(marked(marking))}, {5, {}, {}, {}, {}})));
        const auto body = last_request().body;
        std::string expected = marking;
        if (marking == with_markup)
            expected = "04607012345678A&lt;&amp;&gt;&quot;&apos;B";
        EXPECT_NE(body.find("<Section>1</Section><ExciseStamp>" + expected + "</ExciseStamp></Item>"),
                  std::string::npos);
        // Parsing drops the seven trailing blanks and leaves the 14 digits; the search in the body
        // has already shown that the blanks were sent.
        EXPECT_EQ(last_request().xml().get<std::string>("FiscalCheck.Commodity.Item.ExciseStamp").size(),
                  marking == blanks ? 14u : marking.size());
    }

    // No decoded marking, no ExciseStamp.
    auto line = goods(1, 5);
    line.good_code_data = kkm::details::good_code_data{std::nullopt, L"RQ0="};
    const auto tree = sent(sale({of(line)}));
    EXPECT_FALSE(tree.get_child_optional("FiscalCheck.Commodity.Item.ExciseStamp"));
}

// When a needed field cannot be found, the call fails with -1 and the cache keeps the ticket
// number of the last good check. An error reported by the register carries the register's own code
// instead, 12 here.
TEST_F(fiscal_check_test, answer_fields_are_read_whole_or_not_at_all) {
    const auto check = sale({of(goods(1, 5))}, {5, {}, {}, {}, {}});
    const auto first = blocking().process_check(check);
    ASSERT_TRUE(first);
    const auto st = reg.state();
    EXPECT_EQ(first->shift_number, st.shift_number);
    EXPECT_EQ(first->ticket_number, st.ticket_number);
    EXPECT_EQ(first->check_number, st.check_number);
    EXPECT_EQ(first->fiscal_sign, std::wstring(st.last_fiscal_sign.begin(), st.last_fiscal_sign.end()));
    EXPECT_EQ(first->date_time, boost::posix_time::ptime(boost::gregorian::date(2022, 3, 31),
                                                         boost::posix_time::time_duration(10, 15, 0)));

    struct row {
        const char* what;
        script answer;
        std::int32_t code;
    };
    // Names are matched with their case. Status answers spell Ticketnumber, Checknumber and
    // Shiftnumber with a small n and this answer uses a capital one, so one spelling must not pass
    // for the other.
    const row rows[] = {
        {"Ticketnumber in lower case", script::renamed("TicketNumber", "Ticketnumber", "FiscalCheck"), -1},
        {"Checknumber in lower case", script::renamed("CheckNumber", "Checknumber", "FiscalCheck"), -1},
        {"Shiftnumber in lower case", script::renamed("ShiftNumber", "Shiftnumber", "FiscalCheck"), -1},
        {"no FiscalSign", script::missing("FiscalSign", "FiscalCheck"), -1},
        {"no DateTime", script::missing("<xmlattr>.DateTime", "FiscalCheck"), -1},
        {"another root", script::wrong_root("Print", "FiscalCheck"), -1},
        {"register error", script::error(12, "FiscalCheck"), 12},
    };
    for (const auto& r : rows) {
        reg.push(r.answer);
        expect_model_error([&] { blocking().process_check(check); }, r.code, error_kind::kkm, r.what);
        EXPECT_EQ(device->printer->cached().process_check.ticket_number, first->ticket_number) << r.what;
    }

    // An empty fiscal sign is a sign as the register sent it.
    reg.push(script::edited([](boost::property_tree::ptree& doc) { doc.put("FiscalCheck.FiscalSign", ""); },
                            "FiscalCheck"));
    const auto empty_sign = blocking().process_check(check);
    ASSERT_TRUE(empty_sign);
    EXPECT_EQ(empty_sign->fiscal_sign, L"");
    // A higher ticket number shows that this is a new record and not the first one handed out
    // again.
    EXPECT_GT(empty_sign->ticket_number, first->ticket_number);
}
