// Natural order of cell names, as the batch-build commands sort them.
//
// A name is read as alternating runs: a text run (possibly empty), a run of decimal digits, a text
// run, and so on. Two names compare run by run from the left:
//   - text runs byte by byte (UTF-8 bytes, which is code-point order for valid text; case-sensitive),
//   - digit runs by numeric value, of any length: leading zeros are ignored, so "007" equals "7",
//     and no run ever overflows,
//   - a name whose runs are exhausted first sorts first.
// A name that starts with a digit has an empty first text run, so it sorts before every name that
// starts with text. Only the ASCII digits 0-9 form digit runs; other characters (a minus sign, digits
// of other scripts) count as text.
//
// Names with equal keys ("a01" and "a1") compare equal; natural_sort keeps their given order.
//
//   std::vector<std::string> names{"c10", "c2", "c1"};
//   auto order = photonyx::batch::natural_sort(names);   // indices {2, 1, 0}: c1, c2, c10
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace photonyx::batch {

// Three-way comparison under natural order: negative, zero or positive.
int natural_compare(std::string_view a, std::string_view b) noexcept;

// The positions of `names` in natural order; a stable sort.
std::vector<std::size_t> natural_sort(const std::vector<std::string>& names);

}  // namespace photonyx::batch
