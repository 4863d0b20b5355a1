#include "driver/xml.h"

#include <clocale>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

namespace {

using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using boost::property_tree::wptree;
using boost::property_tree::xml_parser::xml_parser_error;
using ostrel::proto::read_xml_text;

std::wstring text_of(const std::vector<wchar_t>& text) {
    return std::wstring(text.begin(), text.end());
}

wptree with_value(const std::wstring& value) {
    wptree tree;
    tree.put(L"A.<xmlattr>.v", value);
    return tree;
}

constexpr const wchar_t* value_path = L"A.<xmlattr>.v";

TEST(GetFunctions, LongFollowsTheStreamRules) {
    struct row {
        std::wstring text;
        std::optional<std::int32_t> expected;
    };
    const row rows[] = {
        {L"12", 12},
        {L" 12 ", 12},
        {L"12 ", 12},
        {L"\t\n12\r", 12},
        {L"+5", 5},
        {L"-7", -7},
        {L"0", 0},
        {L"2147483647", 2147483647},
        {L"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {L"2147483648", std::nullopt},
        {L"-2147483649", std::nullopt},
        {L"12abc", std::nullopt},
        {L"", std::nullopt},
        {L"0x10", std::nullopt},
        {L"1.5", std::nullopt},
        {L"1 2", std::nullopt},
        {L"abc", std::nullopt},
    };
    for (const row& r : rows)
        EXPECT_EQ(ostrel::get_long(with_value(r.text), value_path), r.expected) << r.text;
    EXPECT_EQ(ostrel::get_long(wptree(), value_path), std::nullopt);
}

TEST(GetFunctions, DoubleAndFloatUseTheClassicLocale) {
    struct row {
        std::wstring text;
        std::optional<double> expected;
    };
    const row rows[] = {
        {L"1.25", 1.25},     {L" 2.5 ", 2.5},        {L"1e3", 1000.0},
        {L"-0.5", -0.5},     {L"+3", 3.0},           {L"1,25", std::nullopt},
        {L"", std::nullopt}, {L"abc", std::nullopt}, {L"1.5x", std::nullopt},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ostrel::get_double(with_value(r.text), value_path), r.expected);
        auto f = ostrel::get_float(with_value(r.text), value_path);
        ASSERT_EQ(f.has_value(), r.expected.has_value());
        if (f) {
            EXPECT_FLOAT_EQ(*f, static_cast<float>(*r.expected));
        }
    }
    EXPECT_EQ(ostrel::get_float(with_value(L"1e39"), value_path), std::nullopt);
    EXPECT_EQ(ostrel::get_double(wptree(), value_path), std::nullopt);
    EXPECT_EQ(ostrel::get_float(wptree(), value_path), std::nullopt);
}

TEST(GetFunctions, BoolTakesDigitsOrLowerCaseWords) {
    struct row {
        std::wstring text;
        std::optional<bool> expected;
    };
    const row rows[] = {
        {L"1", true},
        {L"0", false},
        {L"true", true},
        {L"false", false},
        {L" true ", true},
        {L" 0 ", false},
        {L"2", std::nullopt},
        {L"yes", std::nullopt},
        {L"TRUE", std::nullopt},
        {L"", std::nullopt},
        {L"truex", std::nullopt},
        {L"-1", std::nullopt},
    };
    for (const row& r : rows)
        EXPECT_EQ(ostrel::get_bool(with_value(r.text), value_path), r.expected);
    EXPECT_EQ(ostrel::get_bool(wptree(), value_path), std::nullopt);
}

TEST(GetFunctions, WstringIsTheTextAsStored) {
    EXPECT_EQ(ostrel::get_wstring(with_value(L""), value_path), std::wstring());
    EXPECT_EQ(ostrel::get_wstring(with_value(L"  x  "), value_path), L"  x  ");
    EXPECT_EQ(ostrel::get_wstring(wptree(), value_path), std::nullopt);

    wptree tree = read_xml_text(L"<Doc><Name>  Иван   Петров </Name></Doc>");
    EXPECT_EQ(ostrel::get_wstring(tree, L"Doc.Name"), L"Иван Петров");
}

TEST(GetFunctions, AmountMustExist) {
    EXPECT_EQ(ostrel::get_amount(with_value(L""), value_path), 0.0);
    EXPECT_EQ(ostrel::get_amount(with_value(L"12.5"), value_path), 12.5);
    EXPECT_EQ(ostrel::get_amount(with_value(L" 7 "), value_path), 7.0);
    EXPECT_THROW(ostrel::get_amount(with_value(L"  "), value_path), ptree_bad_data);
    EXPECT_THROW(ostrel::get_amount(with_value(L"1,5"), value_path), ptree_bad_data);
    EXPECT_THROW(ostrel::get_amount(wptree(), value_path), ptree_bad_path);
}

TEST(PutFunctions, TextsStored) {
    struct row {
        double value;
        std::wstring expected;
    };
    const row amounts[] = {
        {0.0, L"0.00"},      {-1.5, L"-1.50"}, {1234.567, L"1234.57"}, {1234.5, L"1234.50"},
        {99.995, L"100.00"}, {0.004, L"0.00"}, {1e6, L"1000000.00"},
    };
    for (const row& r : amounts) {
        wptree tree;
        ostrel::put_amount(tree, L"a", r.value);
        EXPECT_EQ(tree.get<std::wstring>(L"a"), r.expected);
    }

    wptree tree;
    ostrel::put_bool(tree, L"t", true);
    ostrel::put_bool(tree, L"f", false);
    ostrel::put_long(tree, L"n", -5);
    ostrel::put_long(tree, L"max", std::numeric_limits<std::int32_t>::max());
    ostrel::put_wstring(tree, L"s", L" Кассир ");
    EXPECT_EQ(tree.get<std::wstring>(L"t"), L"1");
    EXPECT_EQ(tree.get<std::wstring>(L"f"), L"0");
    EXPECT_EQ(tree.get<std::wstring>(L"n"), L"-5");
    EXPECT_EQ(tree.get<std::wstring>(L"max"), L"2147483647");
    EXPECT_EQ(tree.get<std::wstring>(L"s"), L" Кассир ");
}

TEST(PutFunctions, AmountOfTheLargestDoublesStaysWhole) {
    for (double value : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
        wptree tree;
        ostrel::put_amount(tree, L"a", value);
        std::wstring text = tree.get<std::wstring>(L"a");
        EXPECT_EQ(text.size(), value < 0 ? 313u : 312u);
        EXPECT_EQ(text.substr(text.size() - 3), L".00");
    }
}

// Restores the C runtime's locale at the end of a test.
class c_locale {
public:
    c_locale() : previous_(std::setlocale(LC_ALL, nullptr)) {}
    ~c_locale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool set(const char* name) { return std::setlocale(LC_ALL, name) != nullptr; }

private:
    std::string previous_;
};

TEST(PutFunctions, AmountUsesTheCRuntimeLocale) {
    c_locale locale;
    if (!locale.set("ru_RU.UTF-8"))
        GTEST_SKIP() << "locale ru_RU.UTF-8 is not installed";
    wptree tree;
    ostrel::put_amount(tree, L"a", 1234.567);
    ostrel::put_amount(tree, L"b", -0.5);
    EXPECT_EQ(tree.get<std::wstring>(L"a"), L"1234,57");
    EXPECT_EQ(tree.get<std::wstring>(L"b"), L"-0,50");
}

TEST(PutFunctions, AmountSeparatorOfSeveralBytesIsOneCharacter) {
    c_locale locale;
    if (!locale.set("ps_AF.UTF-8"))
        GTEST_SKIP() << "locale ps_AF.UTF-8 is not installed";
    wptree tree;
    ostrel::put_amount(tree, L"a", 1234.5);
    EXPECT_EQ(tree.get<std::wstring>(L"a"), L"1234\u066B50");
}

TEST(PutFunctions, PutReplacesTheFirstNodeAndAppendsOtherwise) {
    wptree tree;
    ostrel::put_long(tree, L"P.<xmlattr>.B", 1);
    ostrel::put_long(tree, L"P.<xmlattr>.A", 2);
    ostrel::put_long(tree, L"P.<xmlattr>.B", 3);
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(tree)), L"<P B=\"3\" A=\"2\"/>");
}

TEST(WriteXml, CompactTextWithoutDeclaration) {
    wptree tree;
    wptree& node = tree.add_child(L"Parameters", wptree());
    ostrel::put_long(node, L"<xmlattr>.ShiftNumber", 5);
    ostrel::put_long(node, L"<xmlattr>.ShiftState", 2);
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(tree)),
              L"<Parameters ShiftNumber=\"5\" ShiftState=\"2\"/>");

    EXPECT_TRUE(ostrel::proto::write_xml_text(wptree()).empty());

    wptree nested;
    wptree& outer = nested.add_child(L"Out", wptree());
    ostrel::put_wstring(outer, L"<xmlattr>.q", L"a<b&\"c'");
    outer.add_child(L"In", wptree(L"текст"));
    outer.add_child(L"Empty", wptree());
    ostrel::put_wstring(outer, L"Blank.<xmlattr>.v", L"  ");
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(nested)),
              L"<Out q=\"a&lt;b&amp;&quot;c&apos;\"><In>текст</In><Empty/><Blank v=\"&#32; \"/></Out>");
}

TEST(WriteXml, LogTextIsTheSame) {
    wptree tree = read_xml_text(L"<CheckPackage><Parameters CashierName=\"Иванов\"/></CheckPackage>");
    std::wostringstream stream;
    ostrel::proto::write_xml_to_log(stream, tree) << L"|";
    std::wostringstream chained;
    chained << ostrel::proto::xml_for_log{tree} << L"|";
    EXPECT_EQ(stream.str(), L"<CheckPackage><Parameters CashierName=\"Иванов\"/></CheckPackage>|");
    EXPECT_EQ(chained.str(), stream.str());
}

TEST(ReadXml, WhitespaceRules) {
    wptree tree = read_xml_text(L"<?xml version=\"1.0\"?>\n<!-- note --><R><A B=\"  x  \">  x   y  </A></R>");
    EXPECT_EQ(tree.get<std::wstring>(L"R.A"), L"x y");
    EXPECT_EQ(tree.get<std::wstring>(L"R.A.<xmlattr>.B"), L"  x  ");
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.get_child(L"R").size(), 1u);

    EXPECT_TRUE(read_xml_text(L"").empty());
    EXPECT_TRUE(read_xml_text(L" \r\n\t ").empty());

    wptree two = read_xml_text(L"\xFEFF<A/><B/>");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.front().first, L"A");
    EXPECT_EQ(two.back().first, L"B");
}

TEST(ReadXml, MalformedTextRaisesTheParserError) {
    for (const wchar_t* text :
         {L"<A>", L"<A", L"text", L"<A B=x/>", L"<A><!-- open</A>", L"<A>\n<B></A", L"<A>&#12</A>"}) {
        EXPECT_THROW(read_xml_text(text), xml_parser_error) << text;
    }
    try {
        read_xml_text(L"<A>\n<B>\n");
        FAIL();
    } catch (const xml_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), "<unspecified file>(3): unexpected end of data");
    }
}

TEST(ReadXml, ParameterTextNeedsNoTerminator) {
    const std::u16string text = u"<A B=\"Т\"/>garbage";
#if defined(_WIN32)
    const WCHAR_T* chars = reinterpret_cast<const WCHAR_T*>(text.c_str());
#else
    const WCHAR_T* chars = text.c_str();
#endif
    wptree tree = ostrel::proto::read_xml_parameter(chars, 10);
    EXPECT_EQ(tree.get<std::wstring>(L"A.<xmlattr>.B"), L"Т");
    EXPECT_TRUE(ostrel::proto::read_xml_parameter(chars, 0).empty());
}

TEST(ReadXml, NumericReferencesNameTheirCharacters) {
    wptree tree =
        read_xml_text(L"<R a=\"&#1058;&#x422;\" b='&#1058;x' c=\"Тест\" d=\"&#65;&#x3C;&amp;#1058;\">"
                      L"&#1058;ест &#x1F600; Тест<![CDATA[&#1058;]]></R>");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.a"), L"ТТ");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.b"), L"Тx");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.c"), L"Тест");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.d"), L"A<&#1058;");
    std::wstring expected = L"Тест ";
    if (sizeof(wchar_t) == 2)
        expected += L"\xD83D\xDE00";
    else
        expected += static_cast<wchar_t>(0x1F600);
    expected += L" Тест&#1058;";
    EXPECT_EQ(tree.get<std::wstring>(L"R"), expected);
}

TEST(ReadXml, ReferencesToNoCharacterAreMalformed) {
    for (const wchar_t* text : {L"<R a=\"&#xD800;\"/>", L"<R>&#57343;</R>", L"<R>&#x110000;</R>",
                                L"<R>&#99999999999999999999999;</R>"}) {
        EXPECT_THROW(read_xml_text(text), xml_parser_error);
    }
}

std::wstring nested(std::size_t depth, const std::wstring& inner = L"") {
    std::wstring text;
    for (std::size_t i = 0; i < depth; ++i)
        text += L"<e>";
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += L"</e>";
    return text;
}

TEST(ReadXml, NestingIsBounded) {
    EXPECT_NO_THROW(read_xml_text(nested(ostrel::proto::max_xml_depth)));
    EXPECT_NO_THROW(read_xml_text(nested(ostrel::proto::max_xml_depth - 1, L"<x/>")));
    EXPECT_THROW(read_xml_text(nested(ostrel::proto::max_xml_depth + 1)), xml_parser_error);
    EXPECT_THROW(read_xml_text(nested(ostrel::proto::max_xml_depth, L"<x/>")), xml_parser_error);

    // Deep enough to overflow the stack if the reader ever saw it; unclosed
    // too, as an attacker would send it.
    std::wstring deep;
    for (int i = 0; i < 1000000; ++i)
        deep += L"<e a='1'>";
    EXPECT_THROW(read_xml_text(deep), xml_parser_error);

    // Markup inside attribute values, comments and CDATA is not nesting.
    std::wstring quoted;
    for (int i = 0; i < 1000; ++i)
        quoted += L"<e>";
    EXPECT_NO_THROW(
        read_xml_text(L"<R a=\"" + quoted + L"\"><!--" + quoted + L"--><![CDATA[" + quoted + L"]]></R>"));

    // Siblings are not nesting either.
    std::wstring siblings = L"<R>";
    for (int i = 0; i < 10000; ++i)
        siblings += L"<e><f/></e>";
    siblings += L"</R>";
    EXPECT_EQ(read_xml_text(siblings).get_child(L"R").size(), 10000u);
}

TEST(ReadXml, NestingErrorNamesItsLine) {
    try {
        read_xml_text(L"<a>\n" + nested(ostrel::proto::max_xml_depth));
        FAIL();
    } catch (const xml_parser_error& e) {
        EXPECT_EQ(e.line(), 2u);
    }
}

TEST(ReadXml, StreamReadingIsTheSame) {
    std::wistringstream stream(L"<R a=\"&#1058;\">  x  </R>");
    wptree tree = ostrel::proto::read_xml_stream(stream);
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.a"), L"Т");
    EXPECT_EQ(tree.get<std::wstring>(L"R"), L"x");

    std::wistringstream deep(nested(ostrel::proto::max_xml_depth + 1));
    EXPECT_THROW(ostrel::proto::read_xml_stream(deep), xml_parser_error);
}

TEST(ReadXml, WrittenTextReadsBack) {
    wptree tree;
    wptree& node = tree.add_child(L"DocumentOutputParameters.Parameters", wptree());
    ostrel::put_wstring(node, L"<xmlattr>.FiscalSign", L"<&>\"' ф");
    ostrel::put_amount(node, L"<xmlattr>.Cash", 10.0);
    std::vector<wchar_t> text = ostrel::proto::write_xml_text(tree);
    wptree back = read_xml_text(std::wstring_view(text.data(), text.size()));
    EXPECT_EQ(back, tree);
}

} // namespace
