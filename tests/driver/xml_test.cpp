/*
 * Pins down how the driver takes typed values out of wide property trees, puts them in, and turns
 * trees into XML text and back. The tests in the unnamed namespace compare results, exceptions and
 * limits with values written out by hand. Those in same_as_the_tree run the driver's functions
 * beside Boost's own property tree calls and demand equal results, also while the global C++
 * locale uses commas. Several tests change a locale of the whole process, and a guard object puts
 * it back when its scope ends.
 */
#include "driver/xml.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "tests/support/platform.h"

namespace {

using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using boost::property_tree::wptree;
using boost::property_tree::xml_parser::xml_parser_error;
using ostrel::proto::read_xml_text;

// Takes the vector's whole length, so a terminating zero in the writer's output would show up as a
// difference.
std::wstring text_of(const std::vector<wchar_t>& text) {
    return std::wstring(text.begin(), text.end());
}

// Builds the smallest tree with an attribute to read. The path has to stay equal to value_path, or
// the tests would look up a missing node.
wptree with_value(const std::wstring& value) {
    wptree tree;
    tree.put(L"A.<xmlattr>.v", value);
    return tree;
}

constexpr const wchar_t* value_path = L"A.<xmlattr>.v";

TEST(GetFunctions, LongFollowsTheStreamRules) {
    struct row {
        std::wstring text;
        // No value stands for a text that must be refused.
        std::optional<std::int32_t> expected;
    };
    // Whitespace around the number is accepted, but nothing else may be left over: 0x10 reads as 0
    // and then stops at the x, so it is refused. 2147483648 and -2147483649 lie one step outside
    // the 32-bit range and give no value rather than a clamped one.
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
    // A missing node gives the same empty result as an unreadable text, so a caller can't tell the
    // two apart.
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
        // Stops the test on a mismatch, because the comparison below dereferences r.expected
        // whenever f has a value.
        ASSERT_EQ(f.has_value(), r.expected.has_value());
        if (f) {
            EXPECT_FLOAT_EQ(*f, static_cast<float>(*r.expected));
        }
    }
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so it must yield no value
    // instead of infinity.
    EXPECT_EQ(ostrel::get_float(with_value(L"1e39"), value_path), std::nullopt);
    EXPECT_EQ(ostrel::get_double(wptree(), value_path), std::nullopt);
    EXPECT_EQ(ostrel::get_float(wptree(), value_path), std::nullopt);
}

TEST(GetFunctions, BoolTakesDigitsOrLowerCaseWords) {
    struct row {
        std::wstring text;
        std::optional<bool> expected;
    };
    // A number other than 0 and 1 is no bool, so 2 and -1 are refused. Words count in lower case
    // only and may have whitespace around them, but no further letters: truex fails.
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
    // An attribute that exists but is empty gives an empty string; no value is left for the
    // missing node.
    EXPECT_EQ(ostrel::get_wstring(with_value(L""), value_path), std::wstring());
    EXPECT_EQ(ostrel::get_wstring(with_value(L"  x  "), value_path), L"  x  ");
    EXPECT_EQ(ostrel::get_wstring(wptree(), value_path), std::nullopt);

    // The reader has already trimmed and collapsed the whitespace of element text by the time
    // get_wstring looks at it. Attribute values, as in the line with x above, keep theirs.
    wptree tree = read_xml_text(L"<Doc><Name>  Иван   Петров </Name></Doc>");
    EXPECT_EQ(ostrel::get_wstring(tree, L"Doc.Name"), L"Иван Петров");
}

TEST(GetFunctions, AmountMustExist) {
    // An empty text counts as zero, but one of spaces alone is bad data. A missing node throws
    // ptree_bad_path, so unlike with get_double the caller must be ready for exceptions of two
    // types.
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
    // Two decimals are written whatever the value: 1234.567 rounds up to 1234.57, 99.995 carries
    // into the whole part as 100.00, and 0.004 drops to 0.00. Large values such as 1e6 are written
    // without an exponent.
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
    // The spaces must survive the put: trimming is the reader's work and applies to element text.
    ostrel::put_wstring(tree, L"s", L" Кассир ");
    EXPECT_EQ(tree.get<std::wstring>(L"t"), L"1");
    EXPECT_EQ(tree.get<std::wstring>(L"f"), L"0");
    EXPECT_EQ(tree.get<std::wstring>(L"n"), L"-5");
    EXPECT_EQ(tree.get<std::wstring>(L"max"), L"2147483647");
    EXPECT_EQ(tree.get<std::wstring>(L"s"), L" Кассир ");
}

TEST(PutFunctions, AmountOfTheLargestDoublesStaysWhole) {
    // The largest double has 309 digits before the point. With .00 that makes 312 characters, and
    // 313 with the minus sign, so the formatting must have room for them all.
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
    // A null name only asks for the current locale. The answer is copied into a string because a
    // later setlocale call may overwrite the storage it points to.
    c_locale() : previous_(std::setlocale(LC_ALL, nullptr)) {}
    ~c_locale() { std::setlocale(LC_ALL, previous_.c_str()); }
    // False means that the locale is not installed; the current one then stays in force.
    bool set(const char* name) { return std::setlocale(LC_ALL, name) != nullptr; }

private:
    std::string previous_;
};

TEST(PutFunctions, AmountUsesTheCRuntimeLocale) {
    c_locale locale;
    if (!locale.set(ostrel::test::platform::comma_locale))
        GTEST_SKIP() << "locale " << ostrel::test::platform::comma_locale << " is not installed";
    wptree tree;
    ostrel::put_amount(tree, L"a", 1234.567);
    ostrel::put_amount(tree, L"b", -0.5);
    // Only the decimal separator follows the locale. The thousands are not grouped, and the value
    // is rounded as before: 1234.567 gives 1234,57.
    EXPECT_EQ(tree.get<std::wstring>(L"a"), L"1234,57");
    EXPECT_EQ(tree.get<std::wstring>(L"b"), L"-0,50");
}

TEST(PutFunctions, AmountSeparatorOfSeveralBytesIsOneCharacter) {
    if (ostrel::test::platform::windows)
        GTEST_SKIP() << "msvcrt has no UTF-8 locales, so no decimal separator of several bytes";
    c_locale locale;
    if (!locale.set("ps_AF.UTF-8"))
        GTEST_SKIP() << "locale ps_AF.UTF-8 is not installed";
    wptree tree;
    ostrel::put_amount(tree, L"a", 1234.5);
    // U+066B takes two bytes in UTF-8, D9 AB. They must be decoded together into one wide
    // character; widening each byte would put two wrong ones into the amount.
    EXPECT_EQ(tree.get<std::wstring>(L"a"), L"1234\u066B50");
}

TEST(PutFunctions, PutReplacesTheFirstNodeAndAppendsOtherwise) {
    wptree tree;
    ostrel::put_long(tree, L"P.<xmlattr>.B", 1);
    ostrel::put_long(tree, L"P.<xmlattr>.A", 2);
    // B exists already, so its value is replaced where it stands. It therefore stays ahead of A in
    // the text, as the writer keeps the order of the tree.
    ostrel::put_long(tree, L"P.<xmlattr>.B", 3);
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(tree)), L"<P B=\"3\" A=\"2\"/>");
}

TEST(WriteXml, CompactTextWithoutDeclaration) {
    wptree tree;
    // add_child returns a reference to the node inside the tree, so what is put through it shows
    // up in the written text.
    wptree& node = tree.add_child(L"Parameters", wptree());
    ostrel::put_long(node, L"<xmlattr>.ShiftNumber", 5);
    ostrel::put_long(node, L"<xmlattr>.ShiftState", 2);
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(tree)),
              L"<Parameters ShiftNumber=\"5\" ShiftState=\"2\"/>");

    // No declaration is written either, so an empty tree gives no characters at all.
    EXPECT_TRUE(ostrel::proto::write_xml_text(wptree()).empty());

    wptree nested;
    wptree& outer = nested.add_child(L"Out", wptree());
    ostrel::put_wstring(outer, L"<xmlattr>.q", L"a<b&\"c'");
    outer.add_child(L"In", wptree(L"текст"));
    outer.add_child(L"Empty", wptree());
    // The put creates the Blank element on its way to the attribute. A value of spaces alone has
    // its first space written as a reference and the rest as they are, so two spaces become a
    // reference and one space.
    ostrel::put_wstring(outer, L"Blank.<xmlattr>.v", L"  ");
    EXPECT_EQ(text_of(ostrel::proto::write_xml_text(nested)),
              L"<Out q=\"a&lt;b&amp;&quot;c&apos;\"><In>текст</In><Empty/><Blank v=\"&#32; \"/></Out>");
}

TEST(WriteXml, LogTextIsTheSame) {
    wptree tree = read_xml_text(L"<CheckPackage><Parameters CashierName=\"Иванов\"/></CheckPackage>");
    std::wostringstream stream;
    // The writer returns its stream, which lets the bar be chained on. The bar marks the end, so a
    // line break after the XML would be noticed.
    ostrel::proto::write_xml_to_log(stream, tree) << L"|";
    std::wostringstream chained;
    chained << ostrel::proto::xml_for_log{tree} << L"|";
    EXPECT_EQ(stream.str(), L"<CheckPackage><Parameters CashierName=\"Иванов\"/></CheckPackage>|");
    EXPECT_EQ(chained.str(), stream.str());
}

TEST(ReadXml, WhitespaceRules) {
    // Element text is trimmed and its inner runs of whitespace shrink to one space, while the
    // attribute keeps its spaces. The declaration and the comment leave no node behind, hence the
    // single child at the top.
    wptree tree = read_xml_text(L"<?xml version=\"1.0\"?>\n<!-- note --><R><A B=\"  x  \">  x   y  </A></R>");
    EXPECT_EQ(tree.get<std::wstring>(L"R.A"), L"x y");
    EXPECT_EQ(tree.get<std::wstring>(L"R.A.<xmlattr>.B"), L"  x  ");
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.get_child(L"R").size(), 1u);

    // Text that is empty or only whitespace is a valid, empty document and raises no error.
    EXPECT_TRUE(read_xml_text(L"").empty());
    EXPECT_TRUE(read_xml_text(L" \r\n\t ").empty());

    // The byte order mark is skipped, and a second element at the top level is accepted although
    // strict XML allows just one root.
    wptree two = read_xml_text(L"\xFEFF<A/><B/>");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.front().first, L"A");
    EXPECT_EQ(two.back().first, L"B");
}

// The last text lacks the semicolon that ends a numeric reference; the others break off early,
// have no element, or leave a value unquoted.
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
    // char16_t and WCHAR_T are distinct types in this build, so the pointer needs a cast; in the
    // other branch it converts by itself.
    const WCHAR_T* chars = reinterpret_cast<const WCHAR_T*>(text.c_str());
#else
    const WCHAR_T* chars = text.c_str();
#endif
    // The element is exactly 10 characters long. The word after it lies beyond the given length,
    // and reading any of it would be a parser error.
    wptree tree = ostrel::proto::read_xml_parameter(chars, 10);
    EXPECT_EQ(tree.get<std::wstring>(L"A.<xmlattr>.B"), L"Т");
    // With a length of zero nothing is read, although the pointer leads to text.
    EXPECT_TRUE(ostrel::proto::read_xml_parameter(chars, 0).empty());
}

TEST(ReadXml, NumericReferencesNameTheirCharacters) {
    // Decimal and hexadecimal references are mixed, in values with either kind of quote and in
    // element text. Decoding happens once: the ampersand that comes from a named reference does
    // not start a new numeric one, so d keeps its last reference as text. CDATA is not decoded at
    // all.
    wptree tree =
        read_xml_text(L"<R a=\"&#1058;&#x422;\" b='&#1058;x' c=\"Тест\" d=\"&#65;&#x3C;&amp;#1058;\">"
                      L"&#1058;ест &#x1F600; Тест<![CDATA[&#1058;]]></R>");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.a"), L"ТТ");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.b"), L"Тx");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.c"), L"Тест");
    EXPECT_EQ(tree.get<std::wstring>(L"R.<xmlattr>.d"), L"A<&#1058;");
    std::wstring expected = L"Тест ";
    // U+1F600 lies above FFFF, so a 16-bit wchar_t holds it as the surrogate pair D83D DE00 and a
    // wider one as a single character.
    if (sizeof(wchar_t) == 2)
        expected += L"\xD83D\xDE00";
    else
        expected += static_cast<wchar_t>(0x1F600);
    expected += L" Тест&#1058;";
    EXPECT_EQ(tree.get<std::wstring>(L"R"), expected);
}

TEST(ReadXml, ReferencesToNoCharacterAreMalformed) {
    // The cases are both ends of the surrogate range (57343 is DFFF), the first number past
    // U+10FFFF, one too long for a 64-bit integer, which must not wrap round to a valid character,
    // zero in several spellings, and references without digits.
    for (const wchar_t* text :
         {L"<R a=\"&#xD800;\"/>", L"<R>&#57343;</R>", L"<R>&#x110000;</R>",
          L"<R>&#99999999999999999999999;</R>", L"<R>&#0;</R>", L"<R a='&#x000;'/>", L"<R>&#;</R>",
          L"<R a=\"&#x;\"/>", L"<R>a&#x;b</R>", L"<R a='x&#;'/>", L"<R>&#00;</R>"}) {
        EXPECT_THROW(read_xml_text(text), xml_parser_error) << text;
    }
}

// Puts depth open elements around inner: nested(2, L"<x/>") gives <e><e><x/></e></e>. An element
// in inner is one more level that depth doesn't count.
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
    // The limit is inclusive: max_xml_depth levels pass and one more fails. An element that closes
    // itself counts as a level too, so x fits only inside max_xml_depth - 1 others.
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
    // A closing tag has to take its level off the count again; otherwise the siblings would add up
    // to a great depth. The size shows that none of them was lost.
    EXPECT_EQ(read_xml_text(siblings).get_child(L"R").size(), 10000u);
}

TEST(ReadXml, NestingAfterProcessingInstructionsIsBounded) {
    // "<?>" opens an instruction that only a later "?>" ends; what follows
    // that one is markup again and must be counted like any other.
    const std::wstring too_deep = nested(ostrel::proto::max_xml_depth + 1);
    for (const std::wstring& head :
         {std::wstring(L"<?>?>"), std::wstring(L"<?> x ?>"), std::wstring(L"<?xml version='1.0'?><?>?>")}) {
        EXPECT_THROW(read_xml_text(head + too_deep), xml_parser_error) << head.c_str();
        // The same head inside an element must not hide the nesting either.
        EXPECT_THROW(read_xml_text(L"<R>" + head + too_deep + L"</R>"), xml_parser_error);
        // The instruction itself adds no level, so the full permitted depth is still free after
        // it.
        EXPECT_NO_THROW(read_xml_text(head + nested(ostrel::proto::max_xml_depth)));
    }
    // Deep enough to overflow the stack if the reader saw it.
    EXPECT_THROW(read_xml_text(L"<?>?>" + nested(1000000)), xml_parser_error);
}

TEST(ReadXml, ManySkippedNodesTakeNoLongerThanTheirText) {
    // Some 3.5 million characters: the tree reader needs well under a second
    // even in a sanitized build; every skipped node looking at the rest of the
    // text again would take minutes.
    std::wstring text = L"<R>";
    for (int i = 0; i < 250000; ++i)
        text += L"<!----><?p?><!x>";
    text += L"</R>";
    const auto start = std::chrono::steady_clock::now();
    // The reading happens inside this check, so it has to stay between the two looks at the clock.
    // Comments, instructions and declarations leave no nodes, which is why R comes out empty.
    EXPECT_TRUE(read_xml_text(text).get_child(L"R").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ReadXml, ZeroCharacterEndsTheText) {
    using namespace std::string_literals;
    // The s suffix keeps the characters after the zero; a plain literal converted from its pointer
    // would end there. The element is complete before the zero, so reading succeeds and S is never
    // seen.
    EXPECT_EQ(read_xml_text(L"<R a='1'/>\0<S>"s).size(), 1u);
    // Here the text ends while R is still open, so it is malformed, although the closing tag
    // stands after the zero.
    EXPECT_THROW(read_xml_text(L"<R>\0</R>"s), xml_parser_error);
    EXPECT_THROW(read_xml_text(L"<R><!-- \0 --></R>"s), xml_parser_error);
    // Nesting after the zero is never read, so never counted.
    EXPECT_EQ(read_xml_text(L"<R/>\0"s + nested(ostrel::proto::max_xml_depth + 1)).size(), 1u);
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

    // The limit on nesting holds for streams as well.
    std::wistringstream deep(nested(ostrel::proto::max_xml_depth + 1));
    EXPECT_THROW(ostrel::proto::read_xml_stream(deep), xml_parser_error);
}

TEST(ReadXml, WrittenTextReadsBack) {
    wptree tree;
    // The dotted path creates DocumentOutputParameters as well, with Parameters inside it.
    wptree& node = tree.add_child(L"DocumentOutputParameters.Parameters", wptree());
    // The value mixes markup characters, both quotes, a space and a Cyrillic letter, so it returns
    // intact only if the writer escapes and the reader unescapes alike.
    ostrel::put_wstring(node, L"<xmlattr>.FiscalSign", L"<&>\"' ф");
    ostrel::put_amount(node, L"<xmlattr>.Cash", 10.0);
    std::vector<wchar_t> text = ostrel::proto::write_xml_text(tree);
    // The length comes from the vector, so the view needs no zero at the end of the text.
    wptree back = read_xml_text(std::wstring_view(text.data(), text.size()));
    EXPECT_EQ(back, tree);
}

} // namespace

// The driver reads, converts and writes its trees by its own code, for speed;
// every result must be the property tree's own, which these compare against.
namespace same_as_the_tree {

// A global locale of another shape for a test's duration: a comma for the
// decimal point, dots between groups of three.
class comma_locale {
public:
    // The locale takes ownership of facets made with new and deletes them with its last copy.
    // std::locale::global returns the locale it replaces, which the destructor puts back.
    comma_locale()
        : previous_(std::locale::global(
              std::locale(std::locale(std::locale::classic(), new wide_comma), new narrow_comma))) {}
    ~comma_locale() { std::locale::global(previous_); }

private:
    struct wide_comma : std::numpunct<wchar_t> {
        wchar_t do_decimal_point() const override { return L','; }
        wchar_t do_thousands_sep() const override { return L'.'; }
        // The character with the value 3 asks for groups of three digits, so a stream using this
        // locale writes 1234567 as 1.234.567.
        std::string do_grouping() const override { return "\3"; }
        // Makes "ja" mean true in this locale. The same word stands in number_texts, where it must
        // stay unreadable whatever the global locale is.
        std::wstring do_truename() const override { return L"ja"; }
    };
    struct narrow_comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
        std::string do_truename() const override { return "ja"; }
    };
    std::locale previous_;
};

// Texts on which a conversion of its own could differ from a stream: signs, whitespace, unfinished
// exponents, values on either side of the integer and floating limits, commas and grouping dots,
// digits of other scripts, and numbers more than sixty characters long.
const std::wstring number_texts[] = {
    L"",
    L" ",
    L"0",
    L"1",
    L"2",
    L"-0",
    L"+0",
    L"00",
    L"007",
    L"-7",
    L"  -7  ",
    L"\t12\n",
    L"12abc",
    L"1 2",
    L"0x10",
    L"1.5",
    L".5",
    L"5.",
    L"-.5",
    L"-",
    L".",
    L"..",
    L"1.2.3",
    L"--1",
    L"+-1",
    L"1e3",
    L"1E3",
    L"1e",
    L"e3",
    L"1e+5",
    L"1e-5",
    L"1,5",
    L"1.234,5",
    L"1.234",
    L"12.345.678",
    L"145.25",
    L"290.50",
    L"0.1",
    L"0.30000000000000004",
    L"2147483647",
    L"2147483648",
    L"-2147483648",
    L"-2147483649",
    L"4294967295",
    L"4294967296",
    L"-1",
    L"18446744073709551616",
    L"3.4028235e38",
    L"3.5e38",
    L"1e39",
    L"1e-400",
    L"1e400",
    L"-1e400",
    L"inf",
    L"nan",
    L"true",
    L"false",
    L"TRUE",
    L" true ",
    L"truex",
    L"ja",
    L"\x0661\x0662",
    L"\xFF11\xFF12",
    L"1\x00A0",
    L"1.7976931348623157e308",
    L"123456789012345678901234567890",
    L"0.000000000000000000000000000000000000000000001",
    std::wstring(70, L'9'),
    L"0." + std::wstring(62, L'0') + L"1",
    std::wstring(64, L'1'),
    L"1234567890123456789012345678901234567890123456789012345678901234.5",
};

// Compares convert_text with Boost's result for each text. An ASSERT that fails here leaves only
// this function, so the checks of the other types still run.
template <class T>
void expect_same_conversions(const char* type) {
    for (const std::wstring& text : number_texts) {
        // The tree's own conversion in the classic locale, whatever the global one.
        const auto expected = wptree(text).get_value_optional<T>(ostrel::classic_translator<T>());
        const auto got = ostrel::convert_text<T>(text);
        // The text is narrowed character by character for the message only, so digits of other
        // scripts won't be readable in it.
        ASSERT_EQ(got.has_value(), expected.has_value())
            << type << " \"" << std::string(text.begin(), text.end()) << "\"";
        // The comparison is exact for double and float too: a result that is off in its last bit
        // fails.
        if (got) {
            EXPECT_EQ(*got, *expected) << type;
        }
    }
}

void expect_same_conversions_of_every_type() {
    expect_same_conversions<bool>("bool");
    expect_same_conversions<std::int32_t>("int32");
    expect_same_conversions<unsigned int>("unsigned");
    expect_same_conversions<double>("double");
    expect_same_conversions<float>("float");
}

TEST(SameAsTheTree, TextConversions) {
    expect_same_conversions_of_every_type();
    {
        // Were the global locale to leak into a conversion, 1.234 could be read as 1234 and "ja"
        // as true. The guard ends with the block, so the last run has the earlier locale again.
        comma_locale locale;
        expect_same_conversions_of_every_type();
    }
    // The stream kept for conversions takes the classic locale back.
    expect_same_conversions_of_every_type();
}

TEST(SameAsTheTree, ConversionsOnTwoThreadsAtOnce) {
    auto convert = [](std::atomic<int>& wrong) {
        for (int i = 0; i < 2000; ++i) {
            // An optional without a value also differs from the number, so a failed conversion
            // counts as wrong just as a bad result does.
            if (ostrel::convert_text<std::int32_t>(L" 12 ") != 12 ||
                ostrel::convert_text<double>(L"1e3") != 1000.0 || ostrel::convert_text<bool>(L"true") != true)
                ++wrong;
        }
    };
    std::atomic<int> wrong{0};
    // std::thread copies its arguments, so the counter has to go in through std::ref. It is atomic
    // because both threads may raise it at the same time.
    std::thread other(convert, std::ref(wrong));
    convert(wrong);
    // The other thread has to finish before the count is read and before the counter goes out of
    // scope.
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Builds a tree in which lookups can go astray: several children named a, of which the one pushed
// to the front must be found, and children with an empty name both at the top and below b.
wptree lookup_tree() {
    wptree tree;
    tree.add(L"a", L"first a");
    tree.add(L"b.c", L"c");
    tree.add(L"a", L"second a");
    tree.push_front(wptree::value_type(L"a", wptree(L"pushed to the front")));
    tree.push_back(wptree::value_type(L"", wptree(L"empty name")));
    tree.add(L".c", L"under the empty name");
    tree.add(L"b..d", L"d");
    tree.add(L"<xmlattr>.x", L"attribute");
    return tree;
}

TEST(SameAsTheTree, PathLookup) {
    const wptree tree = lookup_tree();
    // An empty path names the tree itself, while a dot with nothing before it asks for a child
    // with an empty name. The last path runs past an existing node and must find nothing.
    for (const wchar_t* path : {L"", L"a", L"b", L"b.c", L"b.", L"b..d", L".", L".c", L"..", L"x", L"a.b",
                                L"<xmlattr>.x", L"<xmlattr>", L"b.c.", L"b.c.d"}) {
        const auto expected = tree.get_child_optional(wptree::path_type(path, L'.'));
        const wptree* got = ostrel::find_node(tree, path);
        ASSERT_EQ(got != nullptr, static_cast<bool>(expected)) << std::wstring(path).size();
        if (got) {
            // The addresses are compared, not the contents: among several nodes of one name it has
            // to be the very node that Boost finds.
            EXPECT_EQ(got, &*expected);
        }
    }
}

void expect_same_puts() {
    // Not a missing path ending in a dot: the tree's put asserts on it.
    const wchar_t* paths[] = {L"a", L"b.c", L"b.new", L"n.e.w", L"a.", L"", L".c", L"b..d", L"<xmlattr>.y"};
    for (const wchar_t* path : paths) {
        // Both trees start afresh for each path. The first put may have to create the node; the
        // three after it go to the same pair of trees and replace its value.
        wptree expected = lookup_tree();
        wptree got = lookup_tree();
        expected.put(wptree::path_type(path, L'.'), -1234567, ostrel::classic_translator<int>());
        ostrel::put_long(got, path, -1234567);
        // Comparing whole trees also catches a node that was added in the wrong place or a second
        // time.
        EXPECT_TRUE(got == expected) << "long";
        expected.put(wptree::path_type(path, L'.'), 1, ostrel::classic_translator<int>());
        ostrel::put_bool(got, path, true);
        EXPECT_TRUE(got == expected) << "bool";
        expected.put(wptree::path_type(path, L'.'), std::wstring(L"текст"));
        ostrel::put_wstring(got, path, L"текст");
        EXPECT_TRUE(got == expected) << "wstring";
        // The expected text is written out because amounts take their separator from the C
        // runtime's locale. The comma_locale guard replaces the C++ locale, and the point has to
        // stay under it.
        expected.put(wptree::path_type(path, L'.'), std::wstring(L"12.50"));
        ostrel::put_amount(got, path, 12.5);
        EXPECT_TRUE(got == expected) << "amount";
    }
}

TEST(SameAsTheTree, Puts) {
    expect_same_puts();
    // Stays in force to the end of the test, so the plain digits at the bottom are checked while
    // the global locale would group them as 1.234.567.
    comma_locale locale;
    expect_same_puts();
    wptree tree;
    ostrel::put_long(tree, L"n", 1234567);
    // 1C reads plain digits, whatever the process's global locale groups.
    EXPECT_EQ(tree.get<std::wstring>(L"n"), L"1234567");
}

// Writing picks the documents at index 1 and 2, so a new one belongs after those. Among them are a
// repeated attribute, mixed text with CDATA and comments, equal names at several depths, a
// DOCTYPE, and an element with many attributes.
const wchar_t* const documents[] = {
    L"",
    L"<CheckPackage><Parameters CashierName=\"Иванова А.С.\" OperationType=\"1\"/><Positions>"
    L"<FiscalString Name=\"Товар №1\" Quantity=\"2\" Name=\"again\"/><TextString Text=\"  a  b  \"/>"
    L"<FiscalString Name=\"Товар №2\"><GoodCodeData MarkingCode=\"RE0=\"/></FiscalString></Positions>"
    L"<Payments Cash=\"0\" ElectronicPayment=\"601.00\"/></CheckPackage>",
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- a note -->\r\n<R>\r\n  text  <A/>  more\ttext "
    L"<![CDATA[ <raw> & ]]>  <!-- inside --><B x='1' y=\"&lt;&amp;&gt;&quot;&apos;&#65;&#x42;\">  "
    L"</B>\r\n</R>",
    L"<R><A><A><A a=\"\"/></A></A><A/><B/><A>x</A></R>",
    L"<R><a>1</a><a>2</a><b><a>3</a></b>tail</R>",
    L"\xFEFF<A/><B/>",
    L"<!DOCTYPE R [<!ENTITY e \"x\">]><R><?pi data?>x</R>",
    L"<R a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\" g=\"7\" h=\"8\" i=\"9\" j=\"10\" k=\"11\" "
    L"l=\"12\"/>",
};

TEST(SameAsTheTree, Reading) {
    for (const wchar_t* text : documents) {
        // The braces matter: with parentheses this line would declare a function instead of a
        // stream.
        std::wistringstream stream{std::wstring(text)};
        wptree expected;
        // The flags have to match what read_xml_text does, trimming whitespace and leaving
        // comments out, or the trees would differ for that reason alone.
        boost::property_tree::read_xml(stream, expected,
                                       boost::property_tree::xml_parser::trim_whitespace |
                                           boost::property_tree::xml_parser::no_comments);
        EXPECT_TRUE(read_xml_text(text) == expected) << std::wstring(text).size();
    }
    // Many names, more than the reader makes its children from.
    std::wstring many = L"<R>";
    // Each element and each attribute gets a name of its own, from e0 and a0 to e99 and a99.
    for (int i = 0; i < 100; ++i)
        many += L"<e" + std::to_wstring(i) + L" a" + std::to_wstring(i) + L"=\"v\"/>";
    many += L"</R>";
    std::wistringstream stream{many};
    wptree expected;
    boost::property_tree::read_xml(stream, expected, boost::property_tree::xml_parser::trim_whitespace);
    EXPECT_TRUE(read_xml_text(many) == expected);
}

TEST(SameAsTheTree, ReadingErrors) {
    for (const wchar_t* text : {L"<A>", L"<A", L"text", L"<A B=x/>", L"<A>\n<B></A", L"<A>\n\n<B>\n",
                                L"<A></B>", L"<A>&bad;</A>", L"<A a=\"1\" a=\"2\"/>x", L"<A/>\n<"}) {
        std::wistringstream stream{std::wstring(text)};
        // This text stays when nothing is thrown. A document that one side accepts and the other
        // refuses therefore shows up as a difference, just like two unequal messages.
        std::string expected = "no error";
        try {
            wptree tree;
            boost::property_tree::read_xml(stream, tree,
                                           boost::property_tree::xml_parser::trim_whitespace |
                                               boost::property_tree::xml_parser::no_comments);
        } catch (const xml_parser_error& e) {
            expected = e.what();
        }
        std::string got = "no error";
        try {
            read_xml_text(text);
        } catch (const xml_parser_error& e) {
            got = e.what();
        }
        // The message contains the line number, so both the reason and the place have to agree.
        EXPECT_EQ(got, expected);
    }
}

// Builds the same tree with wide or narrow strings, so that one set of odd cases serves both the
// writer of wide text and that of whole documents.
template <class Tree>
Tree writing_tree() {
    using S = typename Tree::key_type;
    // Widens the text character by character, which is right only for ASCII; other letters don't
    // belong in this tree.
    auto s = [](const char* text) { return S(text, text + std::char_traits<char>::length(text)); };
    Tree tree;
    Tree& root = tree.add_child(s("Root"), Tree());
    root.put(s("<xmlattr>.q"), s("a<b&\"c'>"));
    root.put(s("<xmlattr>.blank"), s("   "));
    root.put(s("<xmlattr>.empty"), S());
    // An attribute is written from its own data, so the node below it has no place in the text.
    root.add_child(s("<xmlattr>.nested.deeper"), Tree(s("ignored")));
    root.add_child(s("Empty"), Tree());
    root.add_child(s("Text"), Tree(s(" <&> ")));
    root.add_child(s("Blank"), Tree(s("  ")));
    Tree& mixed = root.add_child(s("Mixed"), Tree(s("data")));
    // The names <xmltext> and <xmlcomment> are reserved by Boost: their data is written as text
    // and as a comment, not as elements.
    mixed.add_child(s("<xmltext>"), Tree(s("more & more")));
    mixed.add_child(s("<xmlcomment>"), Tree(s(" a <comment> ")));
    mixed.add_child(s("Child"), Tree(s("c")));
    // The attribute node comes after the other children here, yet it must still be written into
    // the start tag, so the writer can't simply go through the children in order.
    mixed.put(s("<xmlattr>.after"), s("1"));
    Tree& only_text = root.add_child(s("OnlyText"), Tree());
    only_text.add_child(s("<xmltext>"), Tree(s("t")));
    Tree& two = root.add_child(s("TwoAttributeNodes"), Tree());
    // add_child appends a second attribute node, where a put with a path would have gone into the
    // first. The writer must treat the two as Boost does.
    two.add_child(s("<xmlattr>"), Tree()).put(s("first"), s("1"));
    two.add_child(s("<xmlattr>"), Tree()).put(s("second"), s("2"));
    Tree& attributes_only = root.add_child(s("AttributesOnly"), Tree());
    attributes_only.add_child(s("<xmlattr>"), Tree(s("data of the attribute node")));
    root.push_back(typename Tree::value_type(S(), Tree(s("no name"))));
    root.push_back(typename Tree::value_type(s("Front"), Tree()));
    tree.data() = s("root text");
    tree.add_child(s("Second"), Tree());
    return tree;
}

TEST(SameAsTheTree, Writing) {
    for (const wptree& tree : {writing_tree<wptree>(), read_xml_text(documents[1]),
                               read_xml_text(documents[2]), wptree(), wptree(L"only data")}) {
        std::wostringstream expected;
        // With an empty name no tag is written around the tree's content, and an indent of zero
        // gives neither line breaks nor indentation, the same compact form the driver writes.
        boost::property_tree::xml_parser::write_xml_element(
            expected, std::wstring(), tree, -1,
            boost::property_tree::xml_writer_settings<std::wstring>(L'\0', 0));
        EXPECT_EQ(text_of(ostrel::proto::write_xml_text(tree)), expected.str());
        std::wostringstream log;
        ostrel::proto::write_xml_to_log(log, tree);
        EXPECT_EQ(log.str(), expected.str());
    }
    // A text longer than the writer gathers before it hands it on.
    wptree long_text;
    // The character to escape stands after 5000 others and before 3000 more, so both plain
    // stretches and the escape between them must arrive whole and in order.
    long_text.put(L"A.<xmlattr>.v", std::wstring(5000, L'x') + L"&" + std::wstring(3000, L'y'));
    std::wostringstream expected;
    boost::property_tree::xml_parser::write_xml_element(
        expected, std::wstring(), long_text, -1, boost::property_tree::xml_writer_settings<std::wstring>());
    std::wostringstream log;
    ostrel::proto::write_xml_to_log(log, long_text);
    EXPECT_EQ(log.str(), expected.str());

    const boost::property_tree::ptree narrow = writing_tree<boost::property_tree::ptree>();
    std::ostringstream document;
    ostrel::proto::write_xml_document(document, narrow);
    std::ostringstream expected_document;
    // Unlike the element writer above, write_xml begins with the XML declaration and its encoding,
    // so write_xml_document must do so as well.
    boost::property_tree::write_xml(
        expected_document, narrow,
        boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    EXPECT_EQ(document.str(), expected_document.str());

    std::ostringstream failed;
    // The stream is broken before the first character. The writer must report that with an
    // exception instead of silently losing the document.
    failed.setstate(std::ios_base::badbit);
    EXPECT_THROW(ostrel::proto::write_xml_document(failed, narrow), xml_parser_error);
}

} // namespace same_as_the_tree
