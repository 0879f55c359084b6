// Display: Python's repr() of texts and floats, and the tree's repr, describe and key_text built
// on them. Expected texts are what CPython 3.11 prints for the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/common/repr.hpp"
#include "core/common/unicode.hpp"
#include "core/common/value.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::testing;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Text (generalised UTF-8) -> repr(str) in Python.
const std::vector<std::pair<std::string, std::string>> kTextReprs = {
    // Quotes: single, unless the text holds a single quote and no double quote.
    {"mmi1", "'mmi1'"},
    {"it's", "\"it's\""},
    {"say \"hi\"", "'say \"hi\"'"},
    {"both ' and \"", "'both \\' and \"'"},
    // Escapes of the backslash and of control characters.
    {"a\\b", "'a\\\\b'"},
    {"tab\tnl\nCR\r", "'tab\\tnl\\nCR\\r'"},
    {std::string("\0\x1F\x7F", 3), "'\\x00\\x1f\\x7f'"},
    // Unprintable code points: \x up to U+00FF, \u up to U+FFFF, \U above.
    {"nbsp\xC2\xA0", "'nbsp\\xa0'"},
    {"nel\xC2\x85", "'nel\\x85'"},
    {"zero\xE2\x80\x8Bwidth", "'zero\\u200bwidth'"},
    {"\xE2\x80\xA8", "'\\u2028'"},
    {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
    {"\xF3\xB0\x80\x80", "'\\U000f0000'"},
    {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},
    // Lone surrogates are unprintable.
    {"\xED\xA0\x80", "'\\ud800'"},
    {"x\xED\xBF\xBFy", "'x\\udfffy'"},
    // Printable non-ASCII code points stay as they are.
    {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    {"\xE4\xB8\xAD\xE6\x96\x87", "'\xE4\xB8\xAD\xE6\x96\x87'"},
    {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
};

TEST(Display, PythonTextReprIsPythonsRepr) {
  for (const auto& [text, expected] : kTextReprs) {
    EXPECT_EQ(python_text_repr(text), expected) << expected;
    // The tree's repr of a text is the same function.
    EXPECT_EQ(repr(T(text)), expected) << expected;
  }
}

// Bytes that are no generalised UTF-8 (the core never makes them, a caller might) show one by
// one, as Python's surrogateescape decodes them, and nothing after them is lost.
TEST(Display, PythonTextReprOfBytesThatAreNoUtf8) {
  EXPECT_EQ(python_text_repr("a\xFF"
                             "b"),
            "'a\\udcffb'");
  EXPECT_EQ(python_text_repr("\x80"), "'\\udc80'");
  EXPECT_EQ(python_text_repr("\xC3"), "'\\udcc3'");  // cut short at the end
  EXPECT_EQ(python_text_repr("\xE2\x80"
                             "a"),
            "'\\udce2\\udc80a'");                               // cut short before 'a'
  EXPECT_EQ(python_text_repr("\xC0\xAF"), "'\\udcc0\\udcaf'");  // overlong
}

TEST(Display, TheTablesAnswerAsPython) {
  EXPECT_TRUE(unicode::is_printable(U' '));
  EXPECT_FALSE(unicode::is_printable(0x7F));
  EXPECT_TRUE(unicode::is_printable(U'\u00e9'));
  EXPECT_FALSE(unicode::is_printable(U'\u00a0'));
  EXPECT_FALSE(unicode::is_printable(0xD800));
  EXPECT_EQ(unicode::decimal_value(U'7'), 7);
  EXPECT_EQ(unicode::decimal_value(U'\u0663'), 3);
  EXPECT_EQ(unicode::decimal_value(U'\uff19'), 9);
  EXPECT_EQ(unicode::decimal_value(U'\u00b2'), -1);  // a digit, but no decimal
  EXPECT_TRUE(unicode::is_space(U'\u3000'));
  EXPECT_FALSE(unicode::is_space(U'\u200b'));
  EXPECT_FALSE(unicode::version().empty());
}

TEST(Display, PythonFloatRepr) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {1.0, "1.0"},     {-0.0, "-0.0"},      {0.1, "0.1"},
      {100.0, "100.0"},   {1e16, "1e+16"},  {1.5e16, "1.5e+16"}, {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"},
      {kInf, "inf"},      {-kInf, "-inf"},  {kNaN, "nan"},       {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(python_float_repr(value), text);
}

TEST(Display, KeyTextIsWhatPythonsStrShows) {
  EXPECT_EQ(key_text(T("mmi 1's")), "mmi 1's");
  EXPECT_EQ(key_text(I(-3)), "-3");
  EXPECT_EQ(key_text(BigI("99999999999999999999")), "99999999999999999999");
  EXPECT_EQ(key_text(B(true)), "True");
  EXPECT_EQ(key_text(N()), "None");
  EXPECT_EQ(key_text(R(1.5)), "1.5");
  EXPECT_EQ(key_text(Value::opaque("date", "2024-01-01")), "2024-01-01");
}

TEST(Display, ReprQuotesEscapesAndCuts) {
  EXPECT_EQ(repr(M({{"p1", T("a,o1")}, {I(2), S({N(), B(false), R(2.0)})}})), "{'p1': 'a,o1', 2: [None, False, 2.0]}");
  EXPECT_EQ(repr(T("it's")), "\"it's\"");
  EXPECT_EQ(repr(T("a\\b\n\x01")), "'a\\\\b\\n\\x01'");
  EXPECT_EQ(repr(T("x\xED\xA0\x80y")), "'x\\ud800y'");  // a lone surrogate
  EXPECT_EQ(repr(T("0123456789"), 8), "'0123...");
  EXPECT_EQ(describe(I(2)), "an integer 2");
  EXPECT_EQ(describe(N()), "None");
}

// The cut never splits a code point: the result stays UTF-8 however long the text.
TEST(Display, ReprCutsBetweenCodePoints) {
  EXPECT_EQ(repr(T("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 7), "'\xC3\xA9...");
  EXPECT_EQ(repr(T("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 8), "'\xC3\xA9\xC3\xA9...");
  const std::string long_text(100000, 'x');
  EXPECT_EQ(repr(S({T(long_text), T(long_text)}), 10), "['xxxxx...");
}

}  // namespace
