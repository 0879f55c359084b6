// SHA-256 against the standard's own examples, and the same digest whichever pieces the bytes come in.
#include <gtest/gtest.h>

#include <string>

#include "core/common/sha256.hpp"

namespace {

using photonyx::Sha256;
using photonyx::sha256_hex;

struct Vector {
  std::string bytes;
  const char* digest;
};

// FIPS 180-4's examples (one block, two blocks, a message that leaves no room for the length in
// its last block), the empty message and a million bytes.
TEST(Sha256, GivesTheStandardsDigests) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(sha256_hex(v.bytes), v.digest) << v.bytes.size() << " bytes";
}

TEST(Sha256, GivesTheSameDigestWhateverPiecesTheBytesComeIn) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  const std::string whole = sha256_hex(bytes);
  // Every split into two pieces, and pieces of every size from 1 to 130: across block ends too.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    Sha256 hash;
    hash.update(std::string_view(bytes).substr(0, cut));
    hash.update(std::string_view(bytes).substr(cut));
    ASSERT_EQ(hash.hex(), whole) << "cut at " << cut;
  }
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += piece) hash.update(std::string_view(bytes).substr(at, piece));
    ASSERT_EQ(hash.hex(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, TakesMoreBytesAfterADigest) {
  Sha256 hash;
  hash.update("ab");
  EXPECT_EQ(hash.hex(), sha256_hex("ab"));
  hash.update("c");
  EXPECT_EQ(hash.hex(), sha256_hex("abc"));
}

}  // namespace
