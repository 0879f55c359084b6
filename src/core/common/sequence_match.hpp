// Internal to the core: order-insensitive matching of two sequences under `equivalent`.
//
// Both the equality of sequences and the comparison of records need to know which elements of one
// sequence have no equivalent element in the other. Expected cost is linear: elements are bucketed
// by equivalence_hash and compared exactly only on a hash match; only very small pairs of sequences
// are compared element against element.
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
