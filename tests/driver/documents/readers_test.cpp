/*
 * Checks the readers that turn the XML of a check or of a text document into typed values. For a
 * check, package_parts holds the pieces of the XML, package_text joins them and read_check parses
 * the result, so a test replaces one piece and leaves the others valid. Successful reads are
 * compared field by field, while refused ones go through a table of refusal rows and
 * expect_refusal, which sorts the exceptions by type. Reading order matters throughout, because
 * the first missing or unconvertible required value decides the error.
 */
#include "driver/documents/readers.h"

#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "addin/errors.h"
#include "driver/xml.h"

namespace {

using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using boost::property_tree::wptree;
using namespace ostrel::kkm;
using namespace ostrel::kkm::details;

// Just the required header attributes, so tests can append optional ones without repeating a name.
const std::wstring valid_parameters = L"CashierName=\"Иванов И.И.\" OperationType=\"1\" TaxationSystem=\"0\"";
const std::wstring valid_goods = L"Name=\"Молоко\" Quantity=\"2\" PriceWithDiscount=\"45.5\" "
                                 L"AmountWithDiscount=\"91\" VATRate=\"12\"";
// An agent element is refused when one of its attributes is missing, so tests that expect it to be
// read use this full set.
const std::wstring complete_agent = L"AgentOperation=\"op\" AgentPhone=\"+1\" PaymentProcessorPhone=\"+2\" "
                                    L"AcquirerOperatorPhone=\"+3\" AcquirerOperatorName=\"n\" "
                                    L"AcquirerOperatorAddress=\"a\" AcquirerOperatorINN=\"123\"";

// By default this is a check that reads without error. The two children strings go inside their
// elements and start empty, so a row that sets one member changes nothing else about the input.
struct package_parts {
    std::wstring parameters = valid_parameters;
    std::wstring parameters_children;
    std::wstring goods = valid_goods;
    std::wstring goods_children;
    std::wstring payments = L"<Payments Cash=\"91\"/>";
};

// Puts the attribute strings into the start tags and the children between the tags. Nothing is
// escaped, so values with XML special characters have to come in escaped already.
std::wstring package_text(const package_parts& parts) {
    return L"<CheckPackage><Parameters " + parts.parameters + L">" + parts.parameters_children +
           L"</Parameters><Positions><FiscalString " + parts.goods + L">" + parts.goods_children +
           L"</FiscalString></Positions>" + parts.payments + L"</CheckPackage>";
}

// Hands over the CheckPackage node, not the whole tree. Exceptions from parsing and reading pass
// through, which the refusal tests depend on.
check read_check(const std::wstring& text) {
    const wptree tree = ostrel::proto::read_xml_text(text);
    return parse_check(tree.get_child(L"CheckPackage"));
}

check read_check(const package_parts& parts) {
    return read_check(package_text(parts));
}

// Fills each part of the package with values that can be told apart, the payments with 1 to 5. The
// payments add up to 15 while the goods line amounts to 135, and the check is still read: the
// reader does not compare totals.
TEST(check_reader, reads_every_field_of_a_complete_check) {
    package_parts parts;
    parts.parameters =
        L"CashierName=\"Иванов\" CashierINN=\"770000000000\" OperationType=\"2\" "
        L"TaxationSystem=\"3\" CustomerEmail=\"a@b.kz\" CustomerPhone=\"+77010000000\" "
        L"SenderEmail=\"s@b.kz\" SaleAddress=\"Алматы\" SaleLocation=\"касса 1\" AgentType=\"4\" "
        L"AdditionalAttribute=\"доп\"";
    // Each optional header element appears once. VendorData and UserAttribute have all the
    // attributes checked below, and the agent set is the one shared with the goods line.
    parts.parameters_children =
        L"<CorrectionData Type=\"1\" Description=\"ошибка\" Date=\"2024-01-02T00:00:00\" Number=\"15\"/>"
        L"<CustomerDetail Info=\"ТОО\" INN=\"990000000000\" DateOfBirth=\"01.01.1990\" Citizenship=\"398\" "
        L"DocumentTypeCode=\"21\" DocumentData=\"N 1\" Address=\"ул. 1\"/>"
        L"<AgentData " +
        complete_agent +
        L"/>"
        L"<VendorData VendorPhone=\"+5\" VendorName=\"Поставщик\"/>"
        L"<UserAttribute Name=\"ключ\" Value=\"значение\"/>";
    parts.goods =
        L"Name=\"Товар\" Quantity=\"1.5\" PriceWithDiscount=\"90\" AmountWithDiscount=\"135\" "
        L"DiscountAmount=\"15\" Department=\"3\" VATRate=\"none\" VATAmount=\"14.46\" PaymentMethod=\"4\" "
        L"CalculationSubject=\"1\" CalculationAgent=\"2\" MeasurementUnit=\"кг\" CountryOfOrigin=\"643\" "
        L"CustomsDeclaration=\"10000000/010120/0000001\" AdditionalAttribute=\"a\" ExciseAmount=\"1.25\"";
    // The vendor has a name but no phone, which shows that an element may be present with one of
    // its fields empty. The marking code is the valid example that decodes to
    // 04607012345678ABCdef1.
    parts.goods_children =
        L"<AgentData " + complete_agent +
        L"/><VendorData VendorName=\"В\"/><GoodCodeData MarkingCode=\"RE0EMKdVl05BQkNkZWYx\"/>";
    parts.payments =
        L"<Payments Cash=\"1\" ElectronicPayment=\"2\" PrePayment=\"3\" PostPayment=\"4\" Barter=\"5\"/>";

    const check c = read_check(parts);

    const check_parameters& h = c.header;
    EXPECT_EQ(h.cashier_name, L"Иванов");
    EXPECT_EQ(h.cashier_inn, L"770000000000");
    EXPECT_EQ(h.operation_type, 2);
    // ASSERT ends the test here if the element was not read, since going on would dereference an
    // empty optional.
    ASSERT_TRUE(h.correction_data);
    EXPECT_EQ(h.correction_data->type, 1);
    EXPECT_EQ(h.correction_data->description, L"ошибка");
    EXPECT_EQ(h.correction_data->date, L"2024-01-02T00:00:00");
    EXPECT_EQ(h.correction_data->number, L"15");
    EXPECT_EQ(h.taxation_system, 3);
    ASSERT_TRUE(h.customer_detail);
    EXPECT_EQ(h.customer_detail->info, L"ТОО");
    EXPECT_EQ(h.customer_detail->inn, L"990000000000");
    EXPECT_EQ(h.customer_detail->date_of_birth, L"01.01.1990");
    EXPECT_EQ(h.customer_detail->citizenship, L"398");
    EXPECT_EQ(h.customer_detail->document_type_code, 21);
    EXPECT_EQ(h.customer_detail->document_data, L"N 1");
    EXPECT_EQ(h.customer_detail->address, L"ул. 1");
    EXPECT_EQ(h.customer_email, L"a@b.kz");
    EXPECT_EQ(h.customer_phone, L"+77010000000");
    EXPECT_EQ(h.sender_email, L"s@b.kz");
    EXPECT_EQ(h.sale_address, L"Алматы");
    EXPECT_EQ(h.sale_location, L"касса 1");
    EXPECT_EQ(h.agent_type, 4);
    ASSERT_TRUE(h.agent_data);
    EXPECT_EQ(h.agent_data->agent_operation, L"op");
    EXPECT_EQ(h.agent_data->agent_phone, L"+1");
    EXPECT_EQ(h.agent_data->payment_processor_phone, L"+2");
    EXPECT_EQ(h.agent_data->acquirer_operator_phone, L"+3");
    EXPECT_EQ(h.agent_data->acquirer_operator_name, L"n");
    EXPECT_EQ(h.agent_data->acquirer_operator_address, L"a");
    EXPECT_EQ(h.agent_data->acquirer_operator_inn, L"123");
    ASSERT_TRUE(h.vendor_data);
    EXPECT_EQ(h.vendor_data->vendor_phone, L"+5");
    EXPECT_EQ(h.vendor_data->vendor_name, L"Поставщик");
    ASSERT_TRUE(h.user_attribute);
    EXPECT_EQ(h.user_attribute->name, L"ключ");
    EXPECT_EQ(h.user_attribute->value, L"значение");
    EXPECT_EQ(h.additional_attribute, L"доп");

    ASSERT_EQ(c.positions.size(), 1u);
    // Checked before std::get, which throws when the variant holds another alternative.
    ASSERT_EQ(c.positions.front().kind, position_kind::goods_line);
    const fiscal_string& g = std::get<fiscal_string>(c.positions.front().value);
    EXPECT_EQ(g.name, L"Товар");
    // The three required amounts are plain numbers and are compared with a small tolerance. The
    // optional ones below use EXPECT_EQ, which also takes an optional and fails when it is empty.
    EXPECT_DOUBLE_EQ(g.quantity, 1.5);
    EXPECT_DOUBLE_EQ(g.price_with_discount, 90.0);
    EXPECT_DOUBLE_EQ(g.amount_with_discount, 135.0);
    EXPECT_EQ(g.discount_amount, 15.0);
    EXPECT_EQ(g.department, 3);
    // Stays text, because "none" is a valid rate next to figures such as "12".
    EXPECT_EQ(g.vat_rate, L"none");
    EXPECT_EQ(g.vat_amount, 14.46);
    EXPECT_EQ(g.payment_method, 4);
    EXPECT_EQ(g.calculation_subject, 1);
    EXPECT_EQ(g.calculation_agent, 2);
    ASSERT_TRUE(g.agent_data);
    EXPECT_EQ(g.agent_data->acquirer_operator_inn, L"123");
    ASSERT_TRUE(g.vendor_data);
    EXPECT_EQ(g.vendor_data->vendor_phone, std::nullopt);
    EXPECT_EQ(g.vendor_data->vendor_name, L"В");
    EXPECT_EQ(g.measurement_unit, L"кг");
    ASSERT_TRUE(g.good_code_data);
    // The decoded marking is a string of bytes, while the code as it came in is kept as wide text
    // beside it.
    EXPECT_EQ(g.good_code_data->decoded_marking, "04607012345678ABCdef1");
    EXPECT_EQ(g.good_code_data->marking_code, L"RE0EMKdVl05BQkNkZWYx");
    EXPECT_EQ(g.country_of_origin, L"643");
    EXPECT_EQ(g.customs_declaration, L"10000000/010120/0000001");
    EXPECT_EQ(g.additional_attribute, L"a");
    EXPECT_EQ(g.excise_amount, 1.25);

    EXPECT_EQ(c.payments.cash, 1.0);
    EXPECT_EQ(c.payments.electronic_payment, 2.0);
    EXPECT_EQ(c.payments.pre_payment, 3.0);
    EXPECT_EQ(c.payments.post_payment, 4.0);
    EXPECT_EQ(c.payments.barter, 5.0);
}

// The default package has only required attributes and a cash payment, so whatever else is checked
// here must be nullopt and must not turn into zero or an empty string.
TEST(check_reader, minimal_check_leaves_optional_values_empty) {
    const check c = read_check(package_parts{});
    const check_parameters& h = c.header;
    EXPECT_EQ(h.cashier_inn, std::nullopt);
    EXPECT_EQ(h.correction_data.has_value(), false);
    EXPECT_EQ(h.customer_detail.has_value(), false);
    EXPECT_EQ(h.customer_email, std::nullopt);
    EXPECT_EQ(h.agent_type, std::nullopt);
    EXPECT_EQ(h.agent_data.has_value(), false);
    EXPECT_EQ(h.vendor_data.has_value(), false);
    EXPECT_EQ(h.user_attribute.has_value(), false);
    EXPECT_EQ(h.additional_attribute, std::nullopt);
    const auto& g = std::get<fiscal_string>(c.positions.front().value);
    EXPECT_EQ(g.discount_amount, std::nullopt);
    EXPECT_EQ(g.department, std::nullopt);
    EXPECT_EQ(g.measurement_unit, std::nullopt);
    EXPECT_EQ(g.good_code_data.has_value(), false);
    EXPECT_EQ(g.excise_amount, std::nullopt);
    EXPECT_EQ(c.payments.electronic_payment, std::nullopt);
}

// Positions has eight child elements and five are kept. Comment is unknown and fiscalString
// differs in case, so both are passed over without an error, even though fiscalString lacks the
// attributes a goods line needs. The Note attribute is there because property_tree stores
// attributes in a child node named <xmlattr>, which a walk over the children meets as well.
TEST(check_reader, positions_keep_document_order_and_skip_other_names) {
    const check c = read_check(L"<CheckPackage><Parameters " + valid_parameters +
                               L"/>"
                               L"<Positions Note=\"attribute of Positions\">"
                               L"<TextString Text=\"первая\"/>"
                               L"<FiscalString " +
                               valid_goods +
                               L"/>"
                               L"<Comment Text=\"skipped\"/>"
                               L"<Barcode Type=\"EAN13\" ValueBase64=\"NDYwMDAwMDAwMDAwMA==\"/>"
                               L"<fiscalString Name=\"other case\"/>"
                               L"<TextString/>"
                               L"<Barcode/>"
                               L"</Positions><Payments/></CheckPackage>");

    ASSERT_EQ(c.positions.size(), 5u);
    // The numeric value of kind has to equal the index of the variant alternative, so the
    // enumerators and the variant types must stay in the same order.
    for (const auto& p : c.positions)
        EXPECT_EQ(static_cast<std::size_t>(p.kind), p.value.index());
    auto it = c.positions.begin();
    EXPECT_EQ(std::get<text_string>(it->value).text, L"первая");
    ++it;
    EXPECT_EQ(std::get<fiscal_string>(it->value).name, L"Молоко");
    ++it;
    EXPECT_EQ(std::get<barcode>(it->value).type, L"EAN13");
    EXPECT_EQ(std::get<barcode>(it->value).value_base64, L"NDYwMDAwMDAwMDAwMA==");
    ++it;
    EXPECT_EQ(it->kind, position_kind::text_line);
    // A TextString without attributes still makes a position, with its text empty, and is not
    // dropped.
    EXPECT_EQ(std::get<text_string>(it->value).text, std::nullopt);
    ++it;
    EXPECT_EQ(it->kind, position_kind::barcode);
    EXPECT_EQ(std::get<barcode>(it->value).type, std::nullopt);
    EXPECT_EQ(std::get<barcode>(it->value).value_base64, std::nullopt);
}

// The elements themselves are required but may be empty; a check with no goods and no payment is
// read without complaint.
TEST(check_reader, empty_positions_and_payments_still_give_a_check) {
    const check c = read_check(L"<CheckPackage><Parameters " + valid_parameters +
                               L"/><Positions/><Payments/></CheckPackage>");
    EXPECT_TRUE(c.positions.empty());
    EXPECT_EQ(c.payments.cash, std::nullopt);
    EXPECT_EQ(c.payments.electronic_payment, std::nullopt);
    EXPECT_EQ(c.payments.pre_payment, std::nullopt);
    EXPECT_EQ(c.payments.post_payment, std::nullopt);
    EXPECT_EQ(c.payments.barter, std::nullopt);
}

// Exact comparison shows that the amounts are held as double. A float would turn 1234567.89 into
// 1234567.875 and 99999999.99 into 100000000. The attributes are also out of their usual order,
// which must not matter, as they are looked up by name.
TEST(check_reader, payments_keep_every_cent) {
    package_parts parts;
    parts.payments = L"<Payments Barter=\"0.03\" Cash=\"1234567.89\" PostPayment=\"99999999.99\" "
                     L"ElectronicPayment=\"0.01\" PrePayment=\"12,50\"/>";
    const check c = read_check(parts);
    EXPECT_EQ(c.payments.cash, 1234567.89);
    EXPECT_EQ(c.payments.electronic_payment, 0.01);
    EXPECT_EQ(c.payments.pre_payment, std::nullopt); // a comma is no decimal point
    EXPECT_EQ(c.payments.post_payment, 99999999.99);
    EXPECT_EQ(c.payments.barter, 0.03);
}

// Values that may be missing or unusable: the check is read, the field left as shown.
TEST(check_reader, unusable_optional_values_stay_empty) {
    // Pairs an input with the checks for it, so each row can look at different fields of the
    // check.
    struct row {
        const char* label;
        package_parts parts;
        std::function<void(const check&)> expect;
    };
    // Returns a reference into the check that is passed in, so it may be used only while that
    // check lives. The rows capture this lambda by reference, which works because they do not
    // outlive the test.
    const auto goods = [](const check& c) -> const fiscal_string& {
        return std::get<fiscal_string>(c.positions.front().value);
    };
    std::vector<row> rows;
    {
        package_parts p;
        // Optional numbers: words, a decimal comma and an empty text all leave the field empty and
        // do not raise an error.
        p.goods =
            valid_goods + L" Department=\"abc\" DiscountAmount=\"1,5\" VATAmount=\"\" ExciseAmount=\"x\"";
        rows.push_back({"goods numbers", p, [&](const check& c) {
                            EXPECT_EQ(goods(c).department, std::nullopt);
                            EXPECT_EQ(goods(c).discount_amount, std::nullopt);
                            EXPECT_EQ(goods(c).vat_amount, std::nullopt);
                            EXPECT_EQ(goods(c).excise_amount, std::nullopt);
                        }});
    }
    {
        package_parts p;
        p.goods =
            L"Name=\"\" Quantity=\"\" PriceWithDiscount=\" 7 \" AmountWithDiscount=\"1e3\" VATRate=\"\"";
        // Required amounts follow another rule than optional ones: an empty Quantity gives 0,
        // while an empty VATAmount in the row above gives nullopt. Blanks around a number are
        // skipped, so " 7 " is 7, and an exponent is accepted, so "1e3" is 1000. A value made of
        // blanks alone is refused, as the refusal table shows.
        rows.push_back({"amounts: empty is 0, blanks around allowed", p, [&](const check& c) {
                            EXPECT_EQ(goods(c).name, L"");
                            EXPECT_EQ(goods(c).quantity, 0.0);
                            EXPECT_EQ(goods(c).price_with_discount, 7.0);
                            EXPECT_EQ(goods(c).amount_with_discount, 1000.0);
                            EXPECT_EQ(goods(c).vat_rate, L"");
                        }});
    }
    {
        package_parts p;
        p.parameters = valid_parameters + L" AgentType=\"2.5\" CustomerEmail=\"\" CashierINN=\" 1 \"";
        // AgentType takes whole numbers, so "2.5" leaves it empty. Text attributes are taken as
        // they stand: an empty email is present but empty, and the blanks around the INN are kept.
        rows.push_back({"header", p, [](const check& c) {
                            EXPECT_EQ(c.header.agent_type, std::nullopt);
                            EXPECT_EQ(c.header.customer_email, L"");
                            EXPECT_EQ(c.header.cashier_inn, L" 1 ");
                        }});
    }
    {
        package_parts p;
        p.parameters = L"CashierName=\"x\" OperationType=\" +4 \" TaxationSystem=\"-1\"";
        // The reader converts but does not check a range, so a TaxationSystem of -1 gets through.
        rows.push_back({"required numbers with sign and blanks", p, [](const check& c) {
                            EXPECT_EQ(c.header.operation_type, 4);
                            EXPECT_EQ(c.header.taxation_system, -1);
                        }});
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        try {
            // The check is a temporary that lives until this statement ends, so references taken
            // from it inside expect stay valid. An exception is caught within the loop so that the
            // remaining rows still run.
            r.expect(read_check(r.parts));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// An optional sub-element counts only with an attribute or a child element.
TEST(check_reader, optional_elements_need_an_attribute_or_a_child) {
    // One row can test header and goods elements together; an empty string leaves that part
    // without children.
    struct row {
        const char* label;
        std::wstring parameters_children;
        std::wstring goods_children;
        std::function<void(const check&)> expect;
    };
    const auto goods = [](const check& c) -> const fiscal_string& {
        return std::get<fiscal_string>(c.positions.front().value);
    };
    // Text inside an element does not make it count, even when it is a valid marking code, as the
    // second row shows. Only the first element of a name is looked at: a complete CorrectionData
    // after an empty one is ignored. An unknown attribute or child is enough to make the element
    // count, so VendorData with only Other inside is present with both fields empty. The same
    // content in CorrectionData is refused, because its own attributes are required.
    const std::vector<row> rows = {
        {"empty elements", L"<CorrectionData/><CustomerDetail/><AgentData/><VendorData/><UserAttribute/>",
         L"<AgentData/><VendorData/><GoodCodeData/>",
         [&](const check& c) {
             EXPECT_FALSE(c.header.correction_data);
             EXPECT_FALSE(c.header.customer_detail);
             EXPECT_FALSE(c.header.agent_data);
             EXPECT_FALSE(c.header.vendor_data);
             EXPECT_FALSE(c.header.user_attribute);
             EXPECT_FALSE(goods(c).agent_data);
             EXPECT_FALSE(goods(c).vendor_data);
             EXPECT_FALSE(goods(c).good_code_data);
         }},
        {"text only", L"<CorrectionData>text</CorrectionData><UserAttribute> x </UserAttribute>",
         L"<GoodCodeData>RE0EMKdVl05BQkNkZWYx</GoodCodeData>",
         [&](const check& c) {
             EXPECT_FALSE(c.header.correction_data);
             EXPECT_FALSE(c.header.user_attribute);
             EXPECT_FALSE(goods(c).good_code_data);
         }},
        {"the first element of the name counts",
         L"<CorrectionData/><CorrectionData Type=\"1\" Description=\"d\" Date=\"t\" Number=\"n\"/>", L"",
         [](const check& c) { EXPECT_FALSE(c.header.correction_data); }},
        {"vendor with a name only", L"<VendorData VendorName=\"В\"/>", L"<VendorData><Other/></VendorData>",
         [&](const check& c) {
             // ASSERT returns only from this lambda, which must therefore return void; the rows
             // after it still run.
             ASSERT_TRUE(c.header.vendor_data);
             EXPECT_EQ(c.header.vendor_data->vendor_phone, std::nullopt);
             EXPECT_EQ(c.header.vendor_data->vendor_name, L"В");
             ASSERT_TRUE(goods(c).vendor_data);
             EXPECT_EQ(goods(c).vendor_data->vendor_name, std::nullopt);
         }},
        {"marking data without MarkingCode", L"", L"<GoodCodeData Other=\"1\"/>",
         [&](const check& c) {
             ASSERT_TRUE(goods(c).good_code_data);
             EXPECT_EQ(goods(c).good_code_data->decoded_marking, std::nullopt);
             EXPECT_EQ(goods(c).good_code_data->marking_code, std::nullopt);
         }},
        {"goods without marking keep the code", L"", L"<GoodCodeData MarkingCode=\"RQ0=\"/>",
         [&](const check& c) {
             ASSERT_TRUE(goods(c).good_code_data);
             // RQ0= marks goods without marking: there is no decoded value, but the original code
             // remains available.
             EXPECT_EQ(goods(c).good_code_data->decoded_marking, std::nullopt);
             EXPECT_EQ(goods(c).good_code_data->marking_code, L"RQ0=");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        package_parts p;
        p.parameters_children = r.parameters_children;
        p.goods_children = r.goods_children;
        try {
            r.expect(read_check(p));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Tells the three kinds of exception apart: a missing node or attribute, a value that does not
// convert, and a marking code that is refused.
enum class failure { bad_path, bad_data, input };

// A row holds the whole XML text, so it can also leave out elements that package_parts always
// writes. The kind decides which of the last two fields is compared.
struct refusal {
    const char* label;
    std::wstring text;
    failure kind;
    // bad_path: the message; bad_data: the text that did not convert; input: the message.
    std::string detail;
    // Has a default so that rows of the other two kinds can leave it out. Rows with bad_data give
    // an empty detail, which is not compared.
    std::wstring data = {};
};

// The pointer to member picks the part to replace, and the others keep their valid defaults. This
// way the error in a row can come only from the part it names.
package_parts with(std::wstring package_parts::*field, std::wstring value) {
    package_parts p;
    p.*field = std::move(value);
    return p;
}

std::wstring text_with(std::wstring package_parts::*field, std::wstring value) {
    return package_text(with(field, std::move(value)));
}

// Runs read and expects one of three exceptions. Each handler first compares the kind, so an error
// of the wrong type is reported together with its message, and then the detail that goes with the
// type. Another type of exception is not caught here: it leaves the function and fails the whole
// test, so the rows after it do not run.
void expect_refusal(const refusal& r, const std::function<void()>& read) {
    SCOPED_TRACE(r.label);
    try {
        read();
        ADD_FAILURE() << "read without error";
    } catch (const ptree_bad_path& e) {
        EXPECT_EQ(r.kind, failure::bad_path) << e.what();
        EXPECT_EQ(e.what(), r.detail);
    } catch (const ptree_bad_data& e) {
        EXPECT_EQ(r.kind, failure::bad_data) << e.what();
        // The conversion error is compared by the text it carries, not by its message. That text
        // is a std::wstring, as the tree is wide.
        EXPECT_EQ(e.data<std::wstring>(), r.data);
    } catch (const ostrel::input_error& e) {
        EXPECT_EQ(r.kind, failure::input) << e.what();
        EXPECT_EQ(e.what(), r.detail);
    }
}

// Many rows hold two faults, or leave out more than one value, and expect the error for the one
// that is read first. Together they fix the order: header before positions, CashierName before
// OperationType, CorrectionData before TaxationSystem, and within a goods line Name first and the
// amounts before VATRate. Moving a read in the reader changes which error the caller sees and
// fails a row here.
TEST(check_reader, refuses_the_first_missing_or_unconvertible_required_value) {
    using pp = package_parts;
    const std::wstring params = valid_parameters;
    // 4294967297 is 2 to the power of 32 plus 1; cut down to 32 bits it would become 1 and pass
    // for an ordinary OperationType, so it has to be refused. TaxationSystem="" is refused too,
    // unlike an empty Quantity, which is read as 0. The last row has a valid goods line, a text
    // line and then a goods line with only a Name: one bad line refuses the whole check, and the
    // lines before it are not returned.
    const std::vector<refusal> rows = {
        {"no Parameters", L"<CheckPackage><Positions/><Payments/></CheckPackage>", failure::bad_path,
         "No such node (Parameters)"},
        {"no Positions", L"<CheckPackage><Parameters " + params + L"/><Payments/></CheckPackage>",
         failure::bad_path, "No such node (Positions)"},
        {"no Payments", L"<CheckPackage><Parameters " + params + L"/><Positions/></CheckPackage>",
         failure::bad_path, "No such node (Payments)"},
        {"no CashierName", text_with(&pp::parameters, L"OperationType=\"1\" TaxationSystem=\"0\""),
         failure::bad_path, "No such node (<xmlattr>.CashierName)"},
        {"CashierName before a bad OperationType",
         text_with(&pp::parameters, L"OperationType=\"x\" TaxationSystem=\"0\""), failure::bad_path,
         "No such node (<xmlattr>.CashierName)"},
        {"OperationType before TaxationSystem", text_with(&pp::parameters, L"CashierName=\"c\""),
         failure::bad_path, "No such node (<xmlattr>.OperationType)"},
        {"OperationType not an integer",
         text_with(&pp::parameters, L"CashierName=\"c\" OperationType=\"1.5\" TaxationSystem=\"0\""),
         failure::bad_data, "", L"1.5"},
        {"OperationType beyond 32 bits",
         text_with(&pp::parameters, L"CashierName=\"c\" OperationType=\"4294967297\" TaxationSystem=\"0\""),
         failure::bad_data, "", L"4294967297"},
        {"TaxationSystem empty",
         text_with(&pp::parameters, L"CashierName=\"c\" OperationType=\"1\" TaxationSystem=\"\""),
         failure::bad_data, "", L""},
        {"header before positions", package_text([] {
             // Two parts are wrong here, so the package is built in a lambda that is called on the
             // spot. The goods line lacks its Name, but the error has to name CashierName from the
             // header.
             pp p = with(&pp::parameters, L"OperationType=\"1\" TaxationSystem=\"0\"");
             p.goods = L"Quantity=\"1\"";
             return p;
         }()),
         failure::bad_path, "No such node (<xmlattr>.CashierName)"},
        {"CorrectionData without Description",
         text_with(&pp::parameters_children, L"<CorrectionData Type=\"1\" Date=\"d\" Number=\"n\"/>"),
         failure::bad_path, "No such node (<xmlattr>.Description)"},
        {"CorrectionData with a child element only",
         text_with(&pp::parameters_children, L"<CorrectionData><Other/></CorrectionData>"), failure::bad_path,
         "No such node (<xmlattr>.Type)"},
        {"CorrectionData Type not a number",
         text_with(&pp::parameters_children,
                   L"<CorrectionData Type=\"first\" Description=\"x\" Date=\"d\" Number=\"n\"/>"),
         failure::bad_data, "", L"first"},
        {"CorrectionData before TaxationSystem", package_text([] {
             // TaxationSystem is missing as well, yet the error is about Description. Type is
             // given, so the reader passes it and stops at the next required attribute of
             // CorrectionData.
             pp p = with(&pp::parameters, L"CashierName=\"c\" OperationType=\"1\"");
             p.parameters_children = L"<CorrectionData Type=\"1\"/>";
             return p;
         }()),
         failure::bad_path, "No such node (<xmlattr>.Description)"},
        {"CustomerDetail without Address",
         text_with(&pp::parameters_children,
                   L"<CustomerDetail Info=\"i\" INN=\"1\" DateOfBirth=\"d\" Citizenship=\"c\" "
                   L"DocumentTypeCode=\"21\" DocumentData=\"dd\"/>"),
         failure::bad_path, "No such node (<xmlattr>.Address)"},
        {"CustomerDetail DocumentTypeCode not a number",
         text_with(&pp::parameters_children,
                   L"<CustomerDetail Info=\"i\" INN=\"1\" DateOfBirth=\"d\" Citizenship=\"c\" "
                   L"DocumentTypeCode=\"паспорт\" DocumentData=\"dd\" Address=\"a\"/>"),
         failure::bad_data, "", L"паспорт"},
        {"header AgentData without AcquirerOperatorINN",
         text_with(&pp::parameters_children,
                   L"<AgentData AgentOperation=\"o\" AgentPhone=\"1\" PaymentProcessorPhone=\"2\" "
                   L"AcquirerOperatorPhone=\"3\" AcquirerOperatorName=\"n\" AcquirerOperatorAddress=\"a\"/>"),
         failure::bad_path, "No such node (<xmlattr>.AcquirerOperatorINN)"},
        {"UserAttribute with Name only", text_with(&pp::parameters_children, L"<UserAttribute Name=\"n\"/>"),
         failure::bad_path, "No such node (<xmlattr>.Value)"},
        {"goods line without Name",
         text_with(&pp::goods,
                   L"Quantity=\"1\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\" VATRate=\"12\""),
         failure::bad_path, "No such node (<xmlattr>.Name)"},
        {"goods line without Name and VATRate",
         text_with(&pp::goods, L"Quantity=\"1\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\""),
         failure::bad_path, "No such node (<xmlattr>.Name)"},
        {"goods line without Quantity",
         text_with(&pp::goods, L"Name=\"n\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\" VATRate=\"12\""),
         failure::bad_path, "No such node (<xmlattr>.Quantity)"},
        {"goods line without AmountWithDiscount",
         text_with(&pp::goods, L"Name=\"n\" Quantity=\"1\" PriceWithDiscount=\"1\" VATRate=\"12\""),
         failure::bad_path, "No such node (<xmlattr>.AmountWithDiscount)"},
        {"Quantity with a comma",
         text_with(
             &pp::goods,
             L"Name=\"n\" Quantity=\"1,5\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\" VATRate=\"12\""),
         failure::bad_data, "", L"1,5"},
        {"PriceWithDiscount of blanks",
         text_with(
             &pp::goods,
             L"Name=\"n\" Quantity=\"1\" PriceWithDiscount=\"  \" AmountWithDiscount=\"1\" VATRate=\"12\""),
         failure::bad_data, "", L"  "},
        {"amount before VATRate",
         text_with(&pp::goods, L"Name=\"n\" Quantity=\"x\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\""),
         failure::bad_data, "", L"x"},
        {"goods line without VATRate",
         text_with(&pp::goods, L"Name=\"n\" Quantity=\"1\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\""),
         failure::bad_path, "No such node (<xmlattr>.VATRate)"},
        {"goods AgentData without AgentPhone",
         text_with(&pp::goods_children,
                   L"<AgentData AgentOperation=\"o\" PaymentProcessorPhone=\"2\" AcquirerOperatorPhone=\"3\" "
                   L"AcquirerOperatorName=\"n\" AcquirerOperatorAddress=\"a\" AcquirerOperatorINN=\"1\"/>"),
         failure::bad_path, "No such node (<xmlattr>.AgentPhone)"},
        {"empty MarkingCode", text_with(&pp::goods_children, L"<GoodCodeData MarkingCode=\"\"/>"),
         failure::input, "error from_base64 marking - 1"},
        {"marking code ending inside the GTIN",
         text_with(&pp::goods_children, L"<GoodCodeData MarkingCode=\"RE0\"/>"), failure::input,
         "error from_base64 marking - 11"},
        {"second goods line refused",
         L"<CheckPackage><Parameters " + params + L"/><Positions><FiscalString " + valid_goods +
             L"/><TextString Text=\"t\"/><FiscalString Name=\"n\"/></Positions><Payments/></CheckPackage>",
         failure::bad_path, "No such node (<xmlattr>.Quantity)"},
    };
    // The row is captured by reference, which is enough because expect_refusal runs the lambda
    // before it returns.
    for (const auto& r : rows)
        expect_refusal(r, [&] { read_check(r.text); });
}

// The dotted path goes down two levels, so the reader gets the Positions node itself, unlike
// parse_check, which gets the root of the package. Without a Positions element, get_child would
// throw here before the reader is called.
document_package read_document(const std::wstring& positions) {
    const wptree tree = ostrel::proto::read_xml_text(L"<Document>" + positions + L"</Document>");
    return parse_document_package(tree.get_child(L"Document.Positions"));
}

// Five child elements go in and three come out. FiscalString is known to the check reader but not
// kept here, and textString is passed over for its case.
TEST(document_reader, keeps_text_lines_and_barcodes_in_order) {
    const document_package d =
        read_document(L"<Positions><FiscalString Name=\"skipped\"/><TextString Text=\"Итог\"/>"
                      L"<Barcode Type=\"QR\" ValueBase64=\"aGVsbG8=\"/><TextString/>"
                      L"<textString Text=\"other case\"/></Positions>");
    ASSERT_EQ(d.size(), 3u);
    // Documents have their own kind and variant, and the same rule holds for them as for the
    // check: the enumerators follow the order of the alternatives.
    for (const auto& p : d)
        EXPECT_EQ(static_cast<std::size_t>(p.kind), p.value.index());
    auto it = d.begin();
    EXPECT_EQ(it->kind, document_position_kind::text_line);
    EXPECT_EQ(std::get<text_string>(it->value).text, L"Итог");
    ++it;
    EXPECT_EQ(it->kind, document_position_kind::barcode);
    EXPECT_EQ(std::get<barcode>(it->value).type, L"QR");
    EXPECT_EQ(std::get<barcode>(it->value).value_base64, L"aGVsbG8=");
    ++it;
    // The last position comes from the TextString without attributes; it keeps its place in the
    // list although its text is empty.
    EXPECT_EQ(std::get<text_string>(it->value).text, std::nullopt);
}

TEST(document_reader, empty_positions_give_an_empty_document) {
    // No positions is a valid document, and the result is an empty list, not an error.
    EXPECT_TRUE(read_document(L"<Positions/>").empty());
    // A bad goods line is no concern of a text document.
    EXPECT_TRUE(read_document(L"<Positions><FiscalString/></Positions>").empty());
}

} // namespace
