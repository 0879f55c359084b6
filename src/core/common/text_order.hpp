// Internal to the core: the stable sort order of many texts (or pairs of texts), fast.
//
// Sorting positions with a comparison that follows pointers to the texts waits for memory on almost
// every comparison once the records outgrow the caches. Here each position gets a compact key that
// carries the first 16 bytes of its text (and the first 8 of the second text); the keys are sorted
// by themselves, and the texts are only read for keys whose prefixes tie.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace photonyx::detail {

// The positions 0..n-1 ordered by (first[i], second[i]) in byte order (the code-point order of
// generalised UTF-8), equal pairs in their given order. `second` is either empty or as long as
// `first`. Ties are broken by position, so the order is the one a stable sort gives.
std::vector<std::uint32_t> stable_text_order(std::span<const std::string* const> first,
                                             std::span<const std::string* const> second);

}  // namespace photonyx::detail
