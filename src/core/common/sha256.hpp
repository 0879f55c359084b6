// SHA-256 (FIPS 180-4) of bytes given in pieces: the digest behind the content keys that tell a
// batch run whether a cell's inputs changed since its last result.
//
//   Sha256 hash;
//   hash.update("ab");
//   hash.update("c");
//   hash.hex() == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
//   sha256_hex("abc") == the same
//
// Known limit: at most 2^61 - 1 bytes in all, as the standard allows; nothing here checks it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace photonyx {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256() noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest of everything given so far; the hash can take more bytes after it.
  Digest digest() const noexcept;
  // The digest as 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  void compress(const std::uint8_t* block) noexcept;

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;      // bytes waiting in block_
  std::uint64_t length_ = 0;  // bytes given in all
};

std::string sha256_hex(std::string_view bytes);

// 64 lower-case hexadecimal digits of a digest.
std::string hex_text(const Sha256::Digest& digest);

}  // namespace photonyx
