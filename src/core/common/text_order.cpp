#include "core/common/text_order.hpp"

#include <algorithm>
#include <compare>
#include <cstring>

namespace photonyx::detail {

namespace {

constexpr std::size_t kPrefixBytes = 16;

// Big-endian words of the first bytes, zero-padded: comparing the words as unsigned numbers
// compares the bytes in order.
std::uint64_t big_endian_word(const unsigned char* bytes) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | bytes[i];
  return w;
}

struct Key {
  std::uint64_t first_hi;
  std::uint64_t first_lo;
  std::uint64_t second_hi;
  std::uint32_t first_size;
  std::uint32_t position;
};

void fill_prefix(const std::string& text, std::uint64_t* words, std::size_t count) {
  unsigned char bytes[kPrefixBytes] = {};
  std::memcpy(bytes, text.data(), std::min(text.size(), count * 8));
  for (std::size_t w = 0; w < count; ++w) words[w] = big_endian_word(bytes + 8 * w);
}

}  // namespace

std::vector<std::uint32_t> stable_text_order(std::span<const std::string* const> first,
                                             std::span<const std::string* const> second) {
  const bool pairs = !second.empty();
  std::vector<Key> keys(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    std::uint64_t words[2];
    fill_prefix(*first[i], words, 2);
    std::uint64_t second_word = 0;
    if (pairs) fill_prefix(*second[i], &second_word, 1);
    keys[i] = Key{words[0], words[1], second_word,
                  static_cast<std::uint32_t>(std::min<std::size_t>(first[i]->size(), 0xFFFFFFFFU)),
                  static_cast<std::uint32_t>(i)};
  }

  // Equal prefixes decide when a text ends inside them: the zero padding then stands for "ended",
  // and the shorter text is a prefix of the other (or the same text). Only two longer texts need
  // their bytes compared.
  const auto compare_first = [&](const Key& a, const Key& b) -> std::strong_ordering {
    if (a.first_hi != b.first_hi) return a.first_hi <=> b.first_hi;
    if (a.first_lo != b.first_lo) return a.first_lo <=> b.first_lo;
    if (a.first_size <= kPrefixBytes || b.first_size <= kPrefixBytes) return a.first_size <=> b.first_size;
    return first[a.position]->compare(*first[b.position]) <=> 0;
  };
  const auto less = [&](const Key& a, const Key& b) {
    if (const auto c = compare_first(a, b); c != 0) return c < 0;
    if (pairs) {
      if (a.second_hi != b.second_hi) return a.second_hi < b.second_hi;
      if (const int c = second[a.position]->compare(*second[b.position]); c != 0) return c < 0;
    }
    return a.position < b.position;
  };
  std::sort(keys.begin(), keys.end(), less);

  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].position;
  return order;
}

}  // namespace photonyx::detail
