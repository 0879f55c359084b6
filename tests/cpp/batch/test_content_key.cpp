// Content keys: each part and its place count, file digests on real files, and the errors of
// files that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "core/batch/content_key.hpp"
#include "core/batch/files.hpp"
#include "core/common/sha256.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;

// Builds keys from a kind and an ordered list of named parts, then checks which changes to that
// list must change the key. The file tests write real files into a temporary folder and compare
// their digests with hashes of the same bytes held in memory. Unreadable paths must throw an error
// that carries the errno and the path.
std::string key_of(std::string_view kind, std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  KeyBuilder key(kind);
  for (const auto& [name, bytes] : parts) key.add(name, bytes);
  return key.hex();
}

// Keys that would agree if the parts were simply joined, or if a name could run into its bytes.
TEST(ContentKeys, NoTwoListsOfPartsGiveOneKey) {
  // Joined without boundaries, build + source + abc and buildsource + "" + abc would both read
  // "buildsourceabc". Swapping the parts a and b must also give a new key.
  const std::string keys[] = {
      key_of("build", {{"source", "abc"}}),
      key_of("build", {{"source", "ab"}, {"c", ""}}),
      key_of("build", {{"sourc", "eabc"}}),
      key_of("build", {{"source", "ab"}, {"source", "c"}}),
      key_of("build", {{"source", "abc"}, {"", ""}}),
      key_of("check", {{"source", "abc"}}),
      key_of("buildsource", {{"", "abc"}}),
      key_of("build", {{"a", "1"}, {"b", "2"}}),
      key_of("build", {{"b", "2"}, {"a", "1"}}),
      key_of("build", {}),
      key_of("", {}),
  };
  EXPECT_EQ(std::set<std::string>(std::begin(keys), std::end(keys)).size(), std::size(keys));
  EXPECT_EQ(key_of("build", {{"a", "1"}}), key_of("build", {{"a", "1"}}));
  EXPECT_EQ(keys[0].size(), 64U);
}

TEST(ContentKeys, ACheckKeyChangesWithEachOfItsParts) {
  const std::string base = check_key("b", "r", "o");
  EXPECT_EQ(check_key("b", "r", "o"), base);
  EXPECT_NE(check_key("b2", "r", "o"), base);
  EXPECT_NE(check_key("b", "r2", "o"), base);
  EXPECT_NE(check_key("b", "r", "o2"), base);
  // Both argument lists join to "bro", so only the boundary between the first two parts tells them
  // apart.
  EXPECT_NE(check_key("br", "", "o"), base);
}

class ContentKeyFiles : public photonyx::testing::TempDir {};

TEST_F(ContentKeyFiles, AFilesDigestIsTheDigestOfItsBytesReadInPieces) {
  std::string bytes;
  // The pattern repeats every 251 bytes, which divides no power of two, so swapping two
  // neighbouring pieces of such a size would change the digest.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i % 251));
  const std::string path = write("big.bin", bytes);
  EXPECT_EQ(file_digest(path), photonyx::sha256_hex(bytes));
  EXPECT_EQ(file_digest(write("empty", "")), photonyx::sha256_hex(""));

  KeyBuilder by_file("build");
  by_file.add_file("source", path);
  KeyBuilder by_digest("build");
  by_digest.add("source", photonyx::sha256_hex(bytes));
  // A file enters the key as the hex digest of its bytes, so its path has no effect.
  EXPECT_EQ(by_file.hex(), by_digest.hex());
}

TEST_F(ContentKeyFiles, AFileThatCannotBeReadIsAnOsErrorNamingIt) {
  struct Case {
    std::string path;
    int error;
  };
  const std::string locked = write("locked", "x");
  ::chmod(locked.c_str(), 0);
  // Mode 0 does not stop root, so the EACCES case is added only where access is really denied.
  const bool root_reads_anything = ::access(locked.c_str(), R_OK) == 0;
  // Linux lets a directory be opened for reading and fails the read with EISDIR, so checking the
  // open alone would miss it.
  std::vector<Case> cases = {{(dir_ / "missing.yml").string(), ENOENT}, {dir_.string(), EISDIR}};
  if (!root_reads_anything) cases.push_back({locked, EACCES});
  for (const Case& c : cases) {
    try {
      (void)file_digest(c.path);
      // Without this, a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << c.path << " was read";
    } catch (const OsError& e) {
      EXPECT_EQ(e.error_number(), c.error) << c.path;
      EXPECT_EQ(e.path(), c.path);
    }
  }
}

}  // namespace
