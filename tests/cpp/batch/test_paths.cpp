// The lexical path operations must agree with Python's posixpath: the expected values below are
// what posixpath returns for the same inputs.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/batch/paths.hpp"

namespace {

namespace paths = photonyx::batch::paths;

// normpath folds text alone, without looking at the disk. A "." part is dropped, and ".." removes
// the part before it, or stays when a relative path has nothing left to remove. For
// "x/../../y/./z" the first ".." cancels x, the second is kept and the "." goes, giving "../y/z".
// At the root an extra ".." vanishes instead. Exactly two leading slashes are kept, while three or
// more become one.
TEST(BatchPaths, NormpathAgreesWithPosixpath) {
  const std::vector<std::pair<std::string, std::string>> cases{{"", "."},
                                                               {".", "."},
                                                               {"/", "/"},
                                                               {"//", "//"},
                                                               {"///", "/"},
                                                               {"////a", "/a"},
                                                               {"//a//b/", "//a/b"},
                                                               {"a/./b/../c//d", "a/c/d"},
                                                               {"../../a", "../../a"},
                                                               {"/../a", "/a"},
                                                               {"a/..", "."},
                                                               {"a/../..", ".."},
                                                               {"./", "."},
                                                               {"/a/b/../../..", "/"},
                                                               {"a/b/", "a/b"},
                                                               {"x/../../y/./z", "../y/z"}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(paths::normpath(given), expected) << given;
}

// Both split at the last slash, so a trailing slash gives an empty basename: "a/b/" is "a/b" and
// "". The folder part loses its trailing slashes, as "a//b" gives "a", unless it is nothing but
// slashes: "///x" keeps "///".
TEST(BatchPaths, DirnameAndBasenameAgreeWithPosixpath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{{"", "", ""},
                                                                             {"a", "", "a"},
                                                                             {"/a", "/", "a"},
                                                                             {"/", "/", ""},
                                                                             {"//", "//", ""},
                                                                             {"a/b/", "a/b", ""},
                                                                             {"/p/proj/", "/p/proj", ""},
                                                                             {"a//b", "a", "b"},
                                                                             {"///x", "///", "x"},
                                                                             {"a/b/c", "a/b", "c"}};
  for (const auto& [given, dir, base] : cases) {
    EXPECT_EQ(paths::dirname(given), dir) << given;
    EXPECT_EQ(paths::basename(given), base) << given;
  }
}

// An absolute later part throws away what came before it, and an empty last part leaves a trailing
// slash. A slash is added only where the left side is not empty and does not end in one.
TEST(BatchPaths, JoinAgreesWithPosixpath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"a", "b", "a/b"},  {"a/", "b", "a/b"}, {"", "b", "b"},
      {"a", "/b", "/b"},  {"a", "", "a/"},    {"/p/build", "gds", "/p/build/gds"},
      {"a", "b/", "a/b/"}};
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(paths::join(a, b), expected) << a << " + " << b;
  EXPECT_EQ(paths::join("/p", {"build", "gds", "x.gds"}), "/p/build/gds/x.gds");
  // The same rule holds in the middle of a list: "/etc" discards "/p/build", and "x" is then
  // joined to it.
  EXPECT_EQ(paths::join("/p", {"build", "/etc", "x"}), "/etc/x");
}

// The working directory is an argument, so the expected values hold wherever the test is started.
TEST(BatchPaths, AbspathAndRelpathUseTheGivenWorkingDirectory) {
  const std::string cwd = "/w/d";
  EXPECT_EQ(paths::abspath("x/../y", cwd), "/w/d/y");
  EXPECT_EQ(paths::abspath("../..", cwd), "/");
  EXPECT_EQ(paths::abspath("/a/./b/", cwd), "/a/b");
  // relpath makes both sides absolute and folded first, then compares whole segments. "x.py"
  // becomes "/w/d/x.py", which is "d/x.py" from "/w". "/p/proj2/x" shares only "/p" with
  // "/p/proj", although the text matches further, so it needs one ".." to leave proj.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/p/proj/sub/x.py", "/p/proj", "sub/x.py"},
      {"/p/proj", "/p/proj", "."},
      {"/lib/x.py", "/p/proj", "../../lib/x.py"},
      {"x.py", "/w", "d/x.py"},
      {"/p/proj2/x", "/p/proj", "../proj2/x"},
      {"/p/proj/a/../b/c.py", "/p/proj/", "b/c.py"},
      {"/", "/a/b", "../.."}};
  for (const auto& [path, start, expected] : cases) {
    EXPECT_EQ(paths::relpath(path, start, cwd), expected) << path << " from " << start;
  }
}

// A name escapes if it is absolute or has a ".." segment anywhere, even where folding would bring
// it back inside, as in "a/../b". Dots within a longer segment, such as "..a" or "...", are
// ordinary characters.
TEST(BatchPaths, NamesThatEscapeTheirTreeAndTheirFlattenedForm) {
  for (const char* name : {"/abs", "..", "../x", "a/../b", "a/..", "x/../../y"}) {
    EXPECT_TRUE(paths::escapes_tree(name)) << name;
  }
  for (const char* name : {"mzi", "sub/mzi", "a/./b", "...", "..a", "a..", "a//b", ""}) {
    EXPECT_FALSE(paths::escapes_tree(name)) << name;
  }
  EXPECT_EQ(paths::flattened_name("../../etc/passwd"), "..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(paths::flattened_name("/abs"), "%2Fabs");
  // The percent sign is escaped too. Otherwise "a%2Fb" and "a/b" would both flatten to "a%2Fb" and
  // two cells would share one file name.
  EXPECT_EQ(paths::flattened_name("100%/x"), "100%25%2Fx");
  // Distinct names keep distinct flattened forms.
  EXPECT_NE(paths::flattened_name("a%2Fb"), paths::flattened_name("a/b"));
  // A NUL byte cannot be part of any file name.
  EXPECT_EQ(paths::flattened_name(std::string("a\0b", 3)), "a%00b");
}

// The limit is in bytes. A stem that fits is returned unchanged. A longer one keeps a prefix and
// then takes 17 bytes: "~" and 16 more that tell stems apart. With a limit of 100 that leaves 83
// bytes of prefix.
TEST(BatchPaths, ShortenedStemsFitAndStayApart) {
  EXPECT_EQ(paths::shortened_stem("mzi", 20), "mzi");
  const std::string long_a = std::string(300, 'a') + "1";
  const std::string long_b = std::string(300, 'a') + "2";
  const std::string a = paths::shortened_stem(long_a, 100);
  EXPECT_EQ(a.size(), 100U);
  EXPECT_EQ(a.substr(0, 83), std::string(83, 'a'));
  EXPECT_EQ(a[83], '~');
  // The two stems differ only in byte 301, far past the cut, so the ending has to depend on the
  // whole stem and not on the kept prefix.
  EXPECT_NE(a, paths::shortened_stem(long_b, 100));
  EXPECT_EQ(a, paths::shortened_stem(long_a, 100));  // the same on every run
  // A cut never splits a UTF-8 character: "é" is two bytes, and 40 of them do not split evenly at 23.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  const std::string cut = paths::shortened_stem(accents, 40);
  // 40 less 17 leaves 23 bytes, which would end inside the twelfth character. The prefix goes back
  // to 22, and 22 + 17 = 39, one under the limit.
  EXPECT_EQ(cut.size(), 39U);
  EXPECT_EQ(cut.substr(0, 22), accents.substr(0, 22));
}

// The root counts as within itself. Comparing raw prefixes would fail both ways: it would accept
// "/p/build/gdsx/a.gds", and also the path whose ".." parts fold to "/p/elsewhere/lib/a.gds". The
// root "/" already ends in a slash, and "." has to accept relative paths that do not begin with
// it.
TEST(BatchPaths, WithinATreeIsDecidedAfterFolding) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"/p/build/gds/x.gds", "/p/build/gds", true},
      {"/p/build/gds", "/p/build/gds", true},
      {"/p/build/gds/../../elsewhere/lib/a.gds", "/p/build/gds", false},
      {"/p/build/gds/sub/../x.gds", "/p/build/gds", true},
      {"/p/build/gdsx/a.gds", "/p/build/gds", false},
      {"/p/build/gds/./", "/p/build/gds/", true},
      {"/anything", "/", true},
      {"sub/x", ".", true},
      {"../x", ".", false},
      {"/p/x", "/p/build", false}};
  for (const auto& [path, root, expected] : cases) EXPECT_EQ(paths::is_within(path, root), expected) << path;
}

// The extension starts at the last dot, so "a.b.json" keeps "a.b" together. A leading dot does not
// start one, which is why ".hidden" gets ".part" at its end.
TEST(BatchPaths, PartialFilesAreHiddenSiblingsWithTheSameExtension) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/p/gds/mzi.gds", "/p/gds/.mzi.part.gds"},
      {"/p/gds/ports/a.b.json", "/p/gds/ports/.a.b.part.json"},
      {"x", ".x.part"},
      {"/p/.hidden", "/p/..hidden.part"},
      {"/p/log/build_report.json", "/p/log/.build_report.part.json"}};
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(paths::partial_path(given), expected) << given;
    // kPartialExtra is the growth in bytes, the leading "." plus ".part", so 6: "mzi.gds" has 7
    // bytes and ".mzi.part.gds" has 13. A caller can use it to leave room for the partial name
    // when it checks a name's length.
    EXPECT_EQ(paths::basename(paths::partial_path(given)).size(), paths::basename(given).size() + paths::kPartialExtra);
  }
}

// The two limits differ at the edge. A segment may be exactly 255 bytes long, but a path must stay
// below 4096, as PATH_MAX counts the closing NUL.
TEST(BatchPaths, FileSystemLimitsOnSegmentsAndTheWholePath) {
  EXPECT_TRUE(paths::fits_limits("/p/" + std::string(255, 'x') + "/y", 255, 4096));
  EXPECT_FALSE(paths::fits_limits("/p/" + std::string(256, 'x') + "/y", 255, 4096));
  // The last segment has no slash after it, so it needs its own check once the path ends.
  EXPECT_FALSE(paths::fits_limits("/p/" + std::string(256, 'x'), 255, 4096));
  // A path of slashes alone has no segment to measure, so this pair tests the total length by
  // itself.
  EXPECT_TRUE(paths::fits_limits(std::string(4095, '/'), 255, 4096));
  EXPECT_FALSE(paths::fits_limits(std::string(4096, '/'), 255, 4096));
}

}  // namespace
