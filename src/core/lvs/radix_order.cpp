/*
 * Orders texts by packing the first eight bytes of each into an integer, radix sorting those
 * integers, and comparing whole texts only inside runs whose integers are equal. The result lists
 * positions; the texts themselves are not moved.
 */
#include "core/lvs/radix_order.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace photonyx::lvs::detail {

// Works from the lowest digit up, in six passes of 11 bits, the last covering the remaining 9.
// Each pass must be stable, or it would destroy the order set by the lower digits. Counters and
// positions are 32 bits wide, which bounds the number of items.
void radix_sort_words(std::vector<RadixItem>& items) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<RadixItem> spare(n);
  std::vector<std::uint32_t> count(kBuckets);
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    const auto digit = [shift](const RadixItem& item) {
      return static_cast<std::size_t>((item.word >> shift) & (kBuckets - 1));
    };
    std::fill(count.begin(), count.end(), 0U);
    for (const RadixItem& item : items) ++count[digit(item)];
    if (count[digit(items[0])] == n) continue;  // every word has this digit
    // Turns counts into start offsets: 2, 0, 3 become 0, 2, 2.
    std::uint32_t sum = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    // Walking forwards and advancing the offset after each write keeps items of equal digit in
    // order.
    for (const RadixItem& item : items) spare[count[digit(item)]++] = item;
    items.swap(spare);
  }
}

namespace {

template <class Text>
std::vector<std::uint32_t> text_order(std::span<const Text> first, std::span<const Text> second) {
  const auto view = [](const Text& t) -> std::string_view {
    if constexpr (std::is_pointer_v<Text>) {
      return *t;
    } else {
      return t;
    }
  };
  const std::size_t n = first.size();
  std::vector<RadixItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Big-endian, zero-padded: unsigned order of the words is the order of the first eight bytes,
    // a text that ends inside them sorting before its longer continuations.
    const std::string_view text = view(first[i]);
    // "ab" becomes 0x6162000000000000. A text with a trailing zero byte gets the same word as the
    // one without it, so equal words do not prove equal texts and the run still needs the full
    // comparison.
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text.data(), std::min<std::size_t>(text.size(), 8));
    std::uint64_t word = 0;
    for (const unsigned char b : bytes) word = (word << 8) | b;
    items[i] = {word, static_cast<std::uint32_t>(i)};
  }
  radix_sort_words(items);

  // Runs of one first word: by the whole texts, then the position (the radix sort kept it in order).
  const bool pairs = !second.empty();
  const auto less = [&](const RadixItem& a, const RadixItem& b) {
    if (const int c = view(first[a.position]).compare(view(first[b.position])); c != 0) return c < 0;
    if (pairs) {
      if (const int c = view(second[a.position]).compare(view(second[b.position])); c != 0) return c < 0;
    }
    // std::sort is not stable; the position as last key makes equal texts keep their given order.
    return a.position < b.position;
  };
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && items[end].word == items[begin].word) ++end;
    // A run of one is already in its final place, so texts with distinct first words are not read
    // again.
    if (end - begin > 1) {
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end),
                less);
    }
    begin = end;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = items[k].position;
  return order;
}

}  // namespace

std::vector<std::uint32_t> radix_text_order(std::span<const std::string* const> first,
                                            std::span<const std::string* const> second) {
  return text_order<const std::string*>(first, second);
}

std::vector<std::uint32_t> radix_text_order(std::span<const std::string_view> first,
                                            std::span<const std::string_view> second) {
  return text_order<std::string_view>(first, second);
}

}  // namespace photonyx::lvs::detail
