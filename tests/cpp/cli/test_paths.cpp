// The lexical path operations must agree with Python's posixpath: the expected values below are
// what posixpath returns for the same inputs.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/cli/paths.hpp"

namespace {

namespace paths = photonyx::cli::paths;

// Purely lexical results. Exactly two leading slashes are kept, while three or more become one. A
// ".." that would climb above the root is dropped, but at the front of a relative path it stays.
// In "x/../../y/./z" the first ".." cancels x, the second has nothing left to cancel and stays,
// and "." disappears, which gives "../y/z".
TEST(CliPaths, NormpathAgreesWithPosixpath) {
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

// The split is at the last slash, so a trailing slash leaves an empty basename: "a/b/" gives "a/b"
// and "". Slashes at the end of the directory part are stripped, as in "a//b", unless that part is
// nothing but slashes: "///x" keeps "///".
TEST(CliPaths, DirnameAndBasenameAgreeWithPosixpath) {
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

// A slash is put in only where the first part is not empty and does not already end in one. An
// absolute second part replaces the first, and an empty second part still adds the slash, so "a"
// and "" give "a/".
TEST(CliPaths, JoinAgreesWithPosixpath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"a", "b", "a/b"},  {"a/", "b", "a/b"}, {"", "b", "b"},
      {"a", "/b", "/b"},  {"a", "", "a/"},    {"/p/build", "gds", "/p/build/gds"},
      {"a", "b/", "a/b/"}};
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(paths::join(a, b), expected) << a << " + " << b;
  EXPECT_EQ(paths::join("/p", {"build", "gds", "x.gds"}), "/p/build/gds/x.gds");
  // An absolute part in the middle discards all that came before it, and the parts after it are
  // joined to it.
  EXPECT_EQ(paths::join("/p", {"build", "/etc", "x"}), "/etc/x");
}

TEST(CliPaths, AbspathAndRelpathUseTheGivenWorkingDirectory) {
  // The working directory is passed in, so the expected values do not depend on where the tests
  // run.
  const std::string cwd = "/w/d";
  EXPECT_EQ(paths::abspath("x/../y", cwd), "/w/d/y");
  EXPECT_EQ(paths::abspath("../..", cwd), "/");
  EXPECT_EQ(paths::abspath("/a/./b/", cwd), "/a/b");
  // Both path and start are resolved against cwd: "x.py" becomes "/w/d/x.py", which is "d/x.py"
  // from "/w". Shared leading components drop out and each one left in start costs a "..", so
  // "/lib/x.py" from "/p/proj" needs two. Components are compared whole: "/p/proj2" is not inside
  // "/p/proj", although the text begins the same.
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

TEST(CliPaths, NamesThatEscapeTheirTreeAndTheirFlattenedForm) {
  // An absolute name or a ".." component anywhere counts as escaping, even where the path would
  // end up inside: "a/../b" normalises to "b" and is still reported.
  for (const char* name : {"/abs", "..", "../x", "a/../b", "a/..", "x/../../y"}) {
    EXPECT_TRUE(paths::escapes_tree(name)) << name;
  }
  // Only a component that is exactly ".." counts. Dots within a longer name, a "." component, a
  // doubled slash and the empty name do not.
  for (const char* name : {"mzi", "sub/mzi", "a/./b", "...", "..a", "a..", "a//b", ""}) {
    EXPECT_FALSE(paths::escapes_tree(name)) << name;
  }
  EXPECT_EQ(paths::flattened_name("../../etc/passwd"), "..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(paths::flattened_name("/abs"), "%2Fabs");
  // The percent sign is escaped as well. Without that, "a%2Fb" would stay as it is and collide
  // with the flattened form of "a/b"; with it, it becomes "a%252Fb".
  EXPECT_EQ(paths::flattened_name("100%/x"), "100%25%2Fx");
  // Distinct names keep distinct flattened forms.
  EXPECT_NE(paths::flattened_name("a%2Fb"), paths::flattened_name("a/b"));
}

}  // namespace
