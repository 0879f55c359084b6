// Internal to the LVS core: stable orders of many items by keys, with radix sorts.
//
// The layout record of 10^5 instances sorts 10^5 placements and 10^5 names and nets. A comparison
// sort looks at each key log n times; a radix sort of the first 64 bits looks at it a handful of
// times (digits that every key shares, like the high bytes of one chip's coordinates or the first
// letter of its instance names, cost one counting pass and no move), and leaves only the rare runs
// of equal first words to a comparison sort.
//
//   std::vector<std::uint32_t> order = radix_text_order(names, {});   // as stable_text_order
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace photonyx::lvs::detail {

// One item to order: its first 64-bit word (compared as unsigned) and its position.
struct RadixItem {
  std::uint64_t word;
  std::uint32_t position;
};

// Sorts `items` by `word`, stably (equal words keep their order).
void radix_sort_words(std::vector<RadixItem>& items);

// The positions 0..n-1 ordered by (first[i], second[i]) in byte order, equal pairs in their given
// order: what core/common/text_order.hpp's stable_text_order gives, by a radix sort of the first
// eight bytes of `first`. `second` is either empty or as long as `first`.
std::vector<std::uint32_t> radix_text_order(std::span<const std::string* const> first,
                                            std::span<const std::string* const> second);
// The same for texts that are views (into one buffer, say).
std::vector<std::uint32_t> radix_text_order(std::span<const std::string_view> first,
                                            std::span<const std::string_view> second);

}  // namespace photonyx::lvs::detail
