// The native YAML reader: what the differential test against PyYAML (tests/yaml) cannot see from
// outside: error kinds with their fields and marks, file errors and the reader's own limits.
// Values are checked against PyYAML there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml/reader.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::testing;
using photonyx::Value;
namespace yaml = photonyx::yaml;

yaml::YamlError error_of(const std::string& text) {
  try {
    (void)yaml::load(text, "doc.yml");
  } catch (const yaml::YamlError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for: " << text;
  return yaml::YamlError(yaml::ErrorKind::Parser, "none", {});
}

TEST(YamlErrors, SyntaxErrorsCarryPyYamlFieldsAndMarks) {
  const yaml::YamlError e = error_of("a: 1\nb: [x, y\nc: 2\n");
  EXPECT_EQ(e.kind(), yaml::ErrorKind::Parser);
  ASSERT_TRUE(e.marked().context && e.marked().context_mark && e.marked().problem_mark);
  EXPECT_EQ(*e.marked().context, "while parsing a flow sequence");
  EXPECT_EQ(e.marked().context_mark->line, 1U);
  EXPECT_EQ(e.marked().context_mark->column, 3U);
  EXPECT_EQ(e.marked().problem_mark->line, 2U);
  // The text is what PyYAML's str() shows for the same fields.
  EXPECT_EQ(std::string(e.what()),
            "while parsing a flow sequence\n  in \"doc.yml\", line 2, column 4\n"
            "did not find expected ',' or ']'\n  in \"doc.yml\", line 3, column 2");
}

TEST(YamlErrors, ComposerAndConstructorErrorsAsPyYamlRaisesThem) {
  struct Case {
    std::string text;
    yaml::ErrorKind kind;
    std::string problem;
    std::uint64_t line, column;  // of the problem mark, 0-based
  };
  const std::vector<Case> cases = {
      {"a: *nowhere\n", yaml::ErrorKind::Composer, "found undefined alias 'nowhere'", 0, 3},
      {"a: &x 1\nb: &x 2\n", yaml::ErrorKind::Composer, "second occurrence", 1, 3},
      {"a: 1\n---\nb: 2\n", yaml::ErrorKind::Composer, "but found another document", 1, 0},
      {"a: !custom 1\n", yaml::ErrorKind::Constructor, "could not determine a constructor for the tag '!custom'", 0, 3},
      // The tag "!\u200b" (percent-escaped in the source), quoted by Python's repr as PyYAML does.
      {"a: !%E2%80%8B 1\n", yaml::ErrorKind::Constructor, "could not determine a constructor for the tag '!\\u200b'", 0,
       3},
      {"? [a]\n: 1\n", yaml::ErrorKind::Constructor, "found unhashable key", 0, 2},
      {"a: <<\n", yaml::ErrorKind::Constructor,
       "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'", 0, 3},
      {"x: {<<: 1}\n", yaml::ErrorKind::Constructor,
       "expected a mapping or list of mappings for merging, but found scalar", 0, 8},
      {"d: 2001-02-30\n", yaml::ErrorKind::Constructor, "day is out of range for month", 0, 3},
  };
  for (const Case& c : cases) {
    const yaml::YamlError e = error_of(c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    ASSERT_TRUE(e.marked().problem && e.marked().problem_mark) << c.text;
    EXPECT_EQ(*e.marked().problem, c.problem) << c.text;
    EXPECT_EQ(e.marked().problem_mark->line, c.line) << c.text;
    EXPECT_EQ(e.marked().problem_mark->column, c.column) << c.text;
  }
}

TEST(YamlErrors, ConstructionErrorsWaitForTheWholeStream) {
  // PyYAML composes the document before it constructs it: a bad tag early loses to a syntax error
  // or a second document later.
  EXPECT_EQ(error_of("a: !custom 1\nb: [\n").kind(), yaml::ErrorKind::Parser);
  EXPECT_EQ(error_of("a: !custom 1\n---\nb: 2\n").kind(), yaml::ErrorKind::Composer);
}

TEST(YamlErrors, ReaderErrorsAsPyYamlsReader) {
  struct Case {
    std::string bytes;
    std::uint64_t position;
    std::uint32_t character;
    std::string reason;
  };
  // A byte escape stands apart from the letters after it ("\xEF" "ab"): keep such literals on one line.
  // clang-format off
  const std::vector<Case> cases = {
      {"a: \x01\n", 3, 0x01, "special characters are not allowed"},
      {"\xEF\xBB\xBF" "ab\x7F", 3, 0x7F, "special characters are not allowed"},  // the mark counts as a character
      {"\x01 \xFF", 2, 0xFF, "invalid start byte"},  // decoding wins over an earlier unprintable character
      {"a: \xED\xA0\x80", 3, 0xED, "invalid continuation byte"},
      {"a: \xC3", 3, 0xC3, "unexpected end of data"},
      {std::string("\xFF\xFE" "a\0\0\xDC", 6), 4, 0x00, "illegal encoding"},
      {std::string("\xFF\xFE" "a\0b", 5), 4, 'b', "truncated data"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const yaml::YamlError e = error_of(c.bytes);
    EXPECT_EQ(e.kind(), yaml::ErrorKind::Reader);
    EXPECT_EQ(e.reader().position, c.position);
    EXPECT_EQ(e.reader().character, c.character);
    EXPECT_EQ(e.reader().reason, c.reason);
  }
}

// "1:0:...:0:0.5" with `places` groups.
std::string sexagesimal(std::size_t places, std::string first = "1", std::string last = "0.5") {
  std::string s = std::move(first);
  for (std::size_t k = 2; k < places; ++k) s += ":0";
  return s + ":" + last;
}

TEST(YamlNumbers, SexagesimalRealsOverflowAsPythonsFloat) {
  // Python adds each group times 60**k, an int that float() takes up to k = 173.
  EXPECT_EQ(yaml::load("x: " + sexagesimal(174), "doc.yml"), M({{"x", R(4.170290573391028e+307)}}));
  EXPECT_EQ(yaml::load("x: " + sexagesimal(3, "-1", "30.5"), "doc.yml"), M({{"x", R(-3630.5)}}));
  try {
    (void)yaml::load("a: 1\nx: " + sexagesimal(175) + "\n", "doc.yml");
    FAIL() << "no error";
  } catch (const photonyx::OverflowError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("doc.yml:2:4: int too large to convert to float", 0), 0U) << e.what();
  }
  // Only the last group would survive a sum that ignores the overflow.
  EXPECT_THROW((void)yaml::load("x: " + sexagesimal(202, "-2", "30.25"), "doc.yml"), photonyx::OverflowError);
  // Thousands of groups: each place is a look-up, not a big integer rebuilt.
  std::string many = "x: 1";
  for (int k = 0; k < 20000; ++k) many += ":1";
  EXPECT_THROW((void)yaml::load(many + ".5", "doc.yml"), photonyx::OverflowError);
  // Python converts every group before it sums: a bad group is a ValueError, here a ConstructorError.
  EXPECT_EQ(error_of("x: !!float " + sexagesimal(200, "1", "x")).kind(), yaml::ErrorKind::Constructor);
}

TEST(YamlNumbers, AnOverflowIsReportedInDocumentOrderAfterTheWholeStream) {
  const std::string big = sexagesimal(175);
  EXPECT_EQ(error_of("a: !custom 1\nb: " + big + "\n").kind(), yaml::ErrorKind::Constructor);
  EXPECT_EQ(error_of("a: " + big + "\nb: [\n").kind(), yaml::ErrorKind::Parser);
  EXPECT_THROW((void)yaml::load("a: " + big + "\nb: !custom 1\n", "doc.yml"), photonyx::OverflowError);
}

TEST(YamlNumbers, SexagesimalIntegersOfManyPlacesAreExact) {
  // 59 * (60^998 + ... + 60 + 1) + 1 = 60^999; the largest number of places PyYAML takes.
  std::string text = "x: 1";
  for (int k = 0; k < 999; ++k) text += ":0";
  std::string nines = "x: 59";
  for (int k = 0; k < 998; ++k) nines += ":59";
  const Value a = yaml::load(text, "doc.yml");
  const Value b = yaml::load(nines, "doc.yml");
  const std::string power = a.as_mapping().find("x")->int_decimal();
  std::string minus_one = power;  // power - 1, digit by digit
  std::size_t i = minus_one.size();
  while (minus_one[--i] == '0') minus_one[i] = '9';
  --minus_one[i];
  EXPECT_EQ(power.size(), 1777U);  // 999 * log10(60) = 1776.4
  EXPECT_EQ(b.as_mapping().find("x")->int_decimal(), minus_one);
}

TEST(YamlNumbers, IntegersBeyondPythonsTextLimitAreRefusedAtOnce) {
  // Python's int() takes at most 4300 decimal digits; hexadecimal, octal and binary texts of any
  // length, but the tree keeps integers as decimal text, which str() refuses beyond 4300 digits too.
  EXPECT_EQ(yaml::load("x: " + std::string(4300, '7'), "doc.yml").as_mapping().find("x")->int_decimal(),
            std::string(4300, '7'));
  EXPECT_TRUE(ThrowsWith<yaml::YamlError>([] { (void)yaml::load("x: " + std::string(4301, '7'), "doc.yml"); },
                                          {"Exceeds the limit (4300 digits)", "value has 4301 digits"}));
  // Read a few digits at a time: a large hexadecimal text is read as fast as a decimal one, and one
  // beyond the limit is refused before any arithmetic.
  const Value hex = yaml::load("x: 0x" + std::string(3000, 'f'), "doc.yml");
  const Value binary = yaml::load("x: 0b" + std::string(12000, '1'), "doc.yml");
  const Value octal = yaml::load("x: 0" + std::string(4000, '7'), "doc.yml");
  EXPECT_EQ(hex, binary);
  EXPECT_EQ(hex, octal);
  EXPECT_EQ(hex.as_mapping().find("x")->int_decimal().size(), 3613U);  // 12000 * log10(2) = 3612.4
  EXPECT_TRUE(ThrowsWith<yaml::YamlError>([] { (void)yaml::load("x: 0x" + std::string(1000000, 'f'), "doc.yml"); },
                                          {"Exceeds the limit (4300 digits)", "decimal text"}));
  // Each group of a sexagesimal integer is an int() of its own.
  EXPECT_TRUE(ThrowsWith<yaml::YamlError>([] { (void)yaml::load("x: !!int 1:" + std::string(5000, '9'), "doc.yml"); },
                                          {"value has 5000 digits"}));
}

TEST(YamlInput, EncodingsAndByteOrderMarksReadAlike) {
  const Value expected = M({{"a", S({I(1), T("\xC3\xA9")})}});
  const std::u16string text = u"a: [1, \u00e9]\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (const char16_t u : text) {
    le.push_back(static_cast<char>(u & 0xFF));
    le.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u & 0xFF));
  }
  // clang-format off
  for (const std::string& bytes : std::vector<std::string>{"a: [1, \xC3\xA9]\n", "\xEF\xBB\xBF" "a: [1, \xC3\xA9]\n", le, be}) {
    EXPECT_EQ(yaml::load(bytes, "x"), expected);
  }
  // clang-format on
  // After the start of the stream a byte order mark is a character like any other (libyaml would
  // skip it at the start of a line).
  // clang-format off
  EXPECT_EQ(yaml::load("a: 1\n\xEF\xBB\xBF" "b: 2\n", "x"), M({{"a", I(1)}, {"\xEF\xBB\xBF" "b", I(2)}}));
  // clang-format on
}

TEST(YamlInput, LoneSurrogateEscapesInDoubleQuotesOnly) {
  const Value v = yaml::load(
      "- \"a\\ud800b\"\n"
      "- \"\\ud83d\\ude00\"\n"  // two escapes: two lone surrogates, as Python keeps them
      "- \"\\\\ud800\"\n"       // an escaped backslash, then text
      "- '\\ud800'\n"           // no escapes in single quotes
      "- \\ud800\n",
      "x");
  // clang-format off
  EXPECT_EQ(v, S({T("a\xED\xA0\x80" "b"), T("\xED\xA0\xBD\xED\xB8\x80"), T("\\ud800"), T("\\ud800"), T("\\ud800")}));
  // clang-format on
  EXPECT_EQ(error_of("\"\\U00110000\"").kind(), yaml::ErrorKind::Scanner);
}

TEST(YamlInput, DirectivesPyYamlAcceptsAndLibyamlDoesNot) {
  EXPECT_EQ(yaml::load("%FOO bar baz\n%YAML 1.3\n--- a\n", "x"), T("a"));
  // Both still need the document to start with "---", and a %YAML 2.x is refused.
  EXPECT_EQ(error_of("%FOO bar\na: 1\n").kind(), yaml::ErrorKind::Parser);
  EXPECT_EQ(error_of("%YAML 2.0\n--- a\n").kind(), yaml::ErrorKind::Parser);
}

TEST(YamlLimits, ValuesTheTreeCannotHoldAreRefused) {
  EXPECT_EQ(error_of("&a [*a]").kind(), yaml::ErrorKind::Constructor);
  EXPECT_EQ(error_of("&a {x: {y: *a}}").kind(), yaml::ErrorKind::Constructor);
  // Nine levels of ten aliases: 10^9 values for a tree without sharing.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    laughs += "]\n";
  }
  const yaml::YamlError e = error_of(laughs);
  EXPECT_EQ(e.kind(), yaml::ErrorKind::Constructor);
  EXPECT_NE(std::string(e.what()).find("aliases expand"), std::string::npos);

  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW((void)yaml::load(nested(yaml::kMaxDepth), "x"));
  EXPECT_EQ(error_of(nested(yaml::kMaxDepth + 1)).kind(), yaml::ErrorKind::Composer);
}

// `depth` flow sequences, each anchored (&a0, &a1, ...), each with `width` scalars before the next.
std::string nested_anchors(int depth, int width, bool anchored = true) {
  std::string s = "x: ";
  for (int k = 0; k < depth; ++k) {
    if (anchored) s += "&a" + std::to_string(k) + " ";
    s += "[";
    for (int i = 0; i < width; ++i) s += "x, ";
  }
  return s + "end" + std::string(static_cast<std::size_t>(depth), ']') + "\n";
}

// Past the aliases' limit what an alias names is no longer copied: the document is refused for the
// limit, not for an error the missing copy seems to make (here a merge of "nothing").
TEST(YamlLimits, BeyondTheLimitTheRefusalIsWhatIsReported) {
  std::string chain = "m0: &m0 {k0: 0}\n";
  for (int k = 1; k < 3000; ++k) {
    chain +=
        numbered("m", k, ": &") + numbered("m", k, " {<<: *") + numbered("m", k - 1, ", ") + numbered("k", k, ": 1}\n");
  }
  EXPECT_TRUE(ThrowsWith<yaml::YamlError>([&] { (void)yaml::load(chain, "x"); },
                                          {"aliases", "the tree copies what an alias names"}));
}

TEST(YamlLimits, AnchorsAreCopiedOnlyForTheAliasesThatNameThem) {
  // Each anchor kept a copy of all below it: 200 levels of 200 made 4 million copied values, and a
  // 3 MB document of 1000 levels 20 GB.
  const Value plain = yaml::load(nested_anchors(200, 200, false), "x");
  EXPECT_EQ(yaml::load(nested_anchors(200, 200), "x"), plain);
  // An alias still gets its copy.
  const Value inner = yaml::load("y: " + nested_anchors(3, 2).substr(3) + "z: *a2\n", "x");
  EXPECT_EQ(*inner.as_mapping().find("z"), S({T("x"), T("x"), T("end")}));
  // Where '*' names every anchor (here in a comment), the copies count against the aliases' limit.
  std::string names = "# ";
  for (int k = 0; k < 200; ++k) names += "*a" + std::to_string(k) + " ";
  EXPECT_TRUE(ThrowsWith<yaml::YamlError>([&] { (void)yaml::load(names + "\n" + nested_anchors(200, 200), "x"); },
                                          {"the anchored values kept for aliases pass"}));
}

TEST(YamlMarks, MarksOfTopLevelValuesAndSequenceElements) {
  const yaml::Loaded l = yaml::load_with_marks("x: 1\nnets:\n  - a\n  - &n {p: q}\nalias: *n\n", "x");
  EXPECT_EQ(l.marks.root.line, 0U);
  ASSERT_EQ(l.marks.entries.size(), 3U);
  EXPECT_EQ(l.marks.entries[1].line, 2U);  // the sequence starts at its first "-"
  ASSERT_EQ(l.marks.elements[1].size(), 2U);
  EXPECT_EQ(l.marks.elements[1][1].line, 3U);
  EXPECT_EQ(l.marks.elements[1][1].column, 4U);
  EXPECT_EQ(l.marks.entries[2].line, 3U);  // an alias: the anchored node's mark, as PyYAML's node
}

// An empty view may point nowhere (data() is null), which libyaml's input asserts against: an empty
// stream all the same, None with the marks of its start.
TEST(YamlInput, AnEmptyViewIsAnEmptyStream) {
  EXPECT_TRUE(yaml::load(std::string_view{}, "x").is_none());
  const yaml::Loaded l = yaml::load_with_marks(std::string_view{}, "x");
  EXPECT_TRUE(l.value.is_none());
  EXPECT_TRUE(l.marks.entries.empty());
  EXPECT_TRUE(yaml::load(std::string_view("", 0), "x").is_none());
}

TEST_F(TempDir, FileErrorsCarryErrnoAndPath) {
  const std::string missing = (dir_ / "missing.yml").string();
  try {
    (void)yaml::read_file(missing);
    FAIL() << "no error";
  } catch (const yaml::FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
  }
  try {
    (void)yaml::read_file(dir_.string());
    FAIL() << "no error";
  } catch (const yaml::FileError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
  EXPECT_EQ(yaml::read_file(write("empty.yml", "")), "");
}

}  // namespace
