// Internal to the core: order-insensitive matching of two sequences under `equivalent`.
//
// Both the equality of sequences and the comparison of records need to know which elements of one
// sequence have no equivalent element in the other. Elements are hashed first (equivalence_hash)
// and a pair is compared exactly only on a hash match, and at most once: large sequences are
// bucketed by hash, small ones (a few pairs) checked pair by pair, remembering the pairs that
// differ, and a single pair is compared without hashing. The expected cost is linear in the size of
// what lies below the two sequences, and each level of a nesting of sequences hashes what lies
// below it again: size times the nesting depth at worst, never the 2^depth of comparing each pair
// from both sides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::detail {

struct SequenceMismatch {
  std::vector<std::uint32_t> only_a;  // positions in `a`, ascending
  std::vector<std::uint32_t> only_b;  // positions in `b`, ascending
  bool empty() const noexcept { return only_a.empty() && only_b.empty(); }
};

// With stop_at_first, returns as soon as one unmatched element is known (for equality tests).
SequenceMismatch match_sequences(std::span<const Value> a, std::span<const Value> b, bool stop_at_first);

}  // namespace photonyx::detail
