/*
 * Checks both directions of the exchange with the register: how its XML answers become wide trees
 * and typed values, and how request trees are built. On the reading side a missing element or
 * attribute raises ptree_bad_path, a value that cannot be read raises ptree_bad_data, and a text
 * that is no XML document raises xml_parser_error. On the building side the helpers are compared
 * node by node with the property tree's own operations, also under a global locale that formats
 * numbers differently.
 */
#include "device/answer.h"

#include <cstdint>
#include <locale>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "driver/xml.h"

namespace pt = boost::property_tree;
using namespace ostrel::process;

namespace {

// Copies the text's bytes alone, with no terminating zero behind them.
std::vector<char> bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

} // namespace

TEST(put_money, splits_amounts_into_bills_and_coins) {
    struct row {
        double amount;
        std::string bills;
        std::optional<std::string> coins;
    };
    // Amounts are rounded to hundredths before the split: 0.999 becomes 100 hundredths, so 1 and
    // no Coins, and 0.005 rounds up to 1. Coins is a plain count without a leading zero, so 0.01
    // gives "1" and 150.1 gives "10"; it is left out when nothing positive remains.
    const row rows[] = {
        {12.34, "12", "34"},      {5.0, "5", std::nullopt},      {0.999, "1", std::nullopt},
        {0.0, "0", std::nullopt}, {-5.25, "-5", std::nullopt},   {150.1, "150", "10"},
        {0.005, "0", "1"},        {1234567.89, "1234567", "89"}, {0.01, "0", "1"},
    };
    for (const auto& r : rows) {
        pt::ptree node;
        put_money(node, r.amount);
        EXPECT_EQ(node.get<std::string>("Bills"), r.bills) << r.amount;
        // An absent Coins and a Coins of "0" are different requests, so the presence of the
        // element is compared as well as its text.
        auto coins = node.get_optional<std::string>("Coins");
        EXPECT_EQ(coins ? std::optional<std::string>(*coins) : std::nullopt, r.coins) << r.amount;
        EXPECT_EQ(node.front().first, "Bills") << r.amount;
    }
}

TEST(ptime_translator, reads_iso_extended_texts_only) {
    using boost::posix_time::time_from_string;
    ptime_translator translator;
    EXPECT_EQ(translator.get_value(L"2022-03-31T10:15:00"), time_from_string("2022-03-31 10:15:00"));
    // The digits after the point are a decimal fraction of a second: .5 is 500 milliseconds, not
    // 5.
    EXPECT_EQ(translator.get_value(L"2022-03-31T10:15:00.5"), time_from_string("2022-03-31 10:15:00.500"));
    // Each of these must give an empty result and not an exception, including the well-formed text
    // for 30 February and the lone surrogate, which is no character at all. A tree's get turns the
    // empty result into ptree_bad_data.
    for (const wchar_t* bad : {L"", L"31.03.2022 10:15:00", L"2022-03-31 10:15:00", L"2022-03-31",
                               L"2022-02-30T10:00:00", L"2022-03-31T10:15:00Z", L"\xD800"}) {
        EXPECT_FALSE(translator.get_value(bad)) << std::wstring(bad).size();
    }
}

TEST(read_as_empty, only_the_single_character_empties_a_field) {
    // The whole text has to be that one character; a blank or a second digit beside it keeps the
    // field as it is.
    EXPECT_EQ(empty_if_zero(L"0"), L"");
    EXPECT_EQ(empty_if_zero(L"00"), L"00");
    EXPECT_EQ(empty_if_zero(L"-"), L"-");
    EXPECT_EQ(empty_if_zero(L" 0"), L" 0");
    EXPECT_EQ(empty_if_zero(L"010"), L"010");
    EXPECT_EQ(empty_if_dash(L"-"), L"");
    EXPECT_EQ(empty_if_dash(L"--"), L"--");
    EXPECT_EQ(empty_if_dash(L"0"), L"0");
    EXPECT_EQ(empty_if_dash(L""), L"");
}

TEST(child_or_throw, takes_the_element_named_like_the_request) {
    pt::wptree answer;
    answer.add(L"Information.Errorcode", L"0");
    EXPECT_EQ(child_or_throw(answer, L"Information").get<int>(L"Errorcode"), 0);
    EXPECT_THROW(child_or_throw(answer, L"Status"), pt::ptree_bad_path);
    // Element names are matched with their case, so a lower-case first letter counts as a missing
    // element.
    EXPECT_THROW(child_or_throw(answer, L"information"), pt::ptree_bad_path);
}

TEST(parse_backlog, absent_element_gives_zeros_and_no_date) {
    // No element means no backlog, which is not an error; callers have to test the date with
    // is_not_a_date_time before using it.
    const backlog none = parse_backlog(boost::none);
    EXPECT_EQ(none.counter, 0);
    EXPECT_EQ(none.first_number, 0);
    EXPECT_TRUE(none.first_date_time.is_not_a_date_time());

    pt::wptree element;
    element.put(L"<xmlattr>.Counter", L"3");
    element.put(L"<xmlattr>.FirstNumber", L"41");
    element.put(L"<xmlattr>.FirstDateTime", L"2022-03-31T10:15:00");
    const backlog full = parse_backlog(element);
    EXPECT_EQ(full.counter, 3);
    EXPECT_EQ(full.first_number, 41);
    EXPECT_EQ(full.first_date_time, boost::posix_time::time_from_string("2022-03-31 10:15:00"));

    // Once the element is there its date is required: the attribute missing is a bad path, and
    // below, one in another format is bad data.
    element.get_child(L"<xmlattr>").erase(L"FirstDateTime");
    EXPECT_THROW(parse_backlog(element), pt::ptree_bad_path);
    element.put(L"<xmlattr>.FirstDateTime", L"31.03.2022 10:15");
    EXPECT_THROW(parse_backlog(element), pt::ptree_bad_data);
}

TEST(read_answer, reads_utf8_with_the_same_rules_as_1c_text) {
    const auto tree = read_answer(bytes("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- note -->"
                                        "<Information a=\"  x  \">  \xD0\x9E\xD0\x9E\xD0\x9E   \xD0\xA2  "
                                        "<T>&#1040;&amp;</T></Information>"));
    const auto& element = tree.get_child(L"Information");
    // Blanks around an element's text are dropped and a run of them inside becomes one, while the
    // attribute below keeps its blanks.
    EXPECT_EQ(element.data(), L"\x041E\x041E\x041E \x0422");
    EXPECT_EQ(element.get<std::wstring>(L"<xmlattr>.a"), L"  x  ");
    // Character references are decoded: 1040 is 0x410 in hexadecimal.
    EXPECT_EQ(element.get<std::wstring>(L"T"), L"\x0410&");
    // Neither the declaration nor the comment becomes a node, so the root element is the only
    // child.
    EXPECT_EQ(tree.size(), 1u);
}

TEST(read_answer, refuses_what_is_not_an_xml_document) {
    // 256 nested elements are the deepest document accepted.
    const std::string deep_ok = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += "<a>";
        for (int i = 0; i < 256; ++i)
            s += "</a>";
        return s;
    }();
    EXPECT_NO_THROW(read_answer(bytes(deep_ok)));

    // Nesting this deep could exhaust the stack of a reader that recurses for each level, so it
    // has to end as an ordinary parse error.
    std::string too_deep;
    for (int i = 0; i < 100000; ++i)
        too_deep += "<a>";
    // The last entry wraps the accepted document in one more element, making 257 levels. The bytes
    // FF FE are no UTF-8, and that too must surface as xml_parser_error so that callers need only
    // one handler.
    for (const std::string& bad :
         {std::string(), std::string("   \n"), std::string("<?xml version=\"1.0\"?>"), std::string("hello"),
          std::string("<Information>"), std::string("<a>\xFF\xFE</a>"), too_deep, "<x>" + deep_ok + "</x>"}) {
        EXPECT_THROW(read_answer(bytes(bad)), pt::xml_parser_error) << bad.substr(0, 40);
    }
}

// The request helpers stand in for the tree's own put, add_child and
// put_child; the trees they make must be the ones those make.
namespace {

// Three children share the name A, and the one inserted last stands in front. A helper that picks
// another of them than the tree's own put picks therefore yields an unequal tree.
pt::ptree request_base() {
    pt::ptree tree;
    tree.add("A", "first");
    tree.add("B", "b");
    tree.add("A", "second");
    tree.push_front(pt::ptree::value_type("A", pt::ptree("front")));
    tree.add("C.D", "d");
    return tree;
}

// Applies each operation to two equal trees, once by the tree's own method and once by the helper,
// and compares them after every step. The steps build on one another, so each also runs on nodes
// the earlier ones changed. "New" covers a name not there yet, "C" one whose node has a child.
void expect_same_request_helpers() {
    for (const char* name : {"A", "B", "C", "New"}) {
        const child_name child(name);
        pt::ptree expected = request_base();
        pt::ptree got = request_base();
        // The classic translator keeps the expected side free of the global locale; seven digits
        // are enough for grouping to show.
        expected.put(name, -1234567, ostrel::classic_translator<int, char>());
        put_number(got, child, -1234567);
        EXPECT_TRUE(got == expected) << name;
        // The largest signed 64-bit value shows that the helper does not narrow its number to int.
        expected.put(name, 9223372036854775807LL, ostrel::classic_translator<long long, char>());
        put_number(got, child, 9223372036854775807LL);
        EXPECT_TRUE(got == expected) << name;
        expected.put(name, true, ostrel::classic_translator<bool, char>());
        put_boolean(got, child, true);
        EXPECT_TRUE(got == expected) << name;
        expected.put(name, std::string("текст"));
        put_text(got, child, "текст");
        EXPECT_TRUE(got == expected) << name;
        // C exists already, so put_node has to return that node; a second C beside it would make
        // the trees differ.
        expected.put("C.D", 5, ostrel::classic_translator<int, char>());
        put_number(put_node(got, child_name("C")), child_name("D"), 5);
        EXPECT_TRUE(got == expected) << name;
        // Adding appends a node even when the name is taken.
        expected.add_child(name, pt::ptree());
        add_empty(got, child);
        EXPECT_TRUE(got == expected) << name;
        // Putting an empty child replaces the node found, with its text and its children, and
        // appends only when there is none.
        expected.put_child(name, pt::ptree());
        put_empty(got, child);
        EXPECT_TRUE(got == expected) << name;
    }
}

} // namespace

TEST(request_helpers, make_the_trees_of_put_add_child_and_put_child) {
    expect_same_request_helpers();
    // With this facet a stream would write 1234567 as 1.234.567 and true as ja, so any formatting
    // that follows the global locale is exposed.
    struct comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
        std::string do_truename() const override { return "ja"; }
    };
    // The locale takes ownership of the facet, so it is not deleted here.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new comma));
    expect_same_request_helpers();
    pt::ptree tree;
    put_number(tree, child_name("N"), 1234567);
    put_boolean(tree, child_name("T"), true);
    // Restored before the checks, so that later tests of this process run under the locale they
    // expect.
    std::locale::global(before);
    // The register reads plain digits and "true", whatever the process's
    // global locale groups or names.
    EXPECT_EQ(tree.get<std::string>("N"), "1234567");
    EXPECT_EQ(tree.get<std::string>("T"), "true");
}

TEST(request_helpers, answer_values_read_like_the_trees_get) {
    const pt::wptree element =
        read_answer(bytes("<R><N> 12 </N><M>-1</M><X>1e3</X><E></E></R>")).get_child(L"R");
    EXPECT_EQ(get_required<std::int32_t>(element, L"N"), 12);
    EXPECT_EQ(get_required<std::int32_t>(element, L"M"), -1);
    // The expected value comes from the tree's own get, so the helper must treat a minus sign
    // before an unsigned number just as the tree does.
    EXPECT_EQ(get_required<unsigned int>(element, L"M"), element.get<unsigned int>(L"M"));
    // Reading an integer stops at the e; the characters left over make the value bad instead of
    // giving 1.
    EXPECT_THROW(get_required<std::int32_t>(element, L"X"), pt::ptree_bad_data);
    // An empty element is present but holds no number, so it is bad data; only an absent one is a
    // bad path.
    EXPECT_THROW(get_required<unsigned int>(element, L"E"), pt::ptree_bad_data);
    EXPECT_THROW(get_required<std::int32_t>(element, L"Missing"), pt::ptree_bad_path);
}
