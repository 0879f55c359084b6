// Ordering of tree values for the record sorts, with Python's rules.
//
// The reference values come from YAML, and the reference tool sorted them the way Python does, so
// the core orders values the same way and fails where Python fails:
//   - texts by code point (byte order of their generalised UTF-8), a proper prefix first;
//   - numbers among themselves by value: booleans count as 0 and 1, integers of any size and reals
//     are compared exactly (1 and 1.0 and true are equivalent in order, and stable sorts keep them as
//     they came); NaN, which Python cannot order consistently, sorts after every other number and
//     level with every NaN, so that the order stays a strict weak one;
//   - sequences lexicographically: the first position where the elements are not equal in Python's
//     sense (1 == 1.0 == true) decides, and a proper prefix sorts first;
//   - anything else is a TypeError naming both values: None against None, mappings, opaque values,
//     a text against a number, a sequence against a text, and so on.
// Whether a sort throws depends, as in Python, on which pairs it compares: a sort of one element
// compares nothing and never throws.
//
//   Sequence values = {Value::text("b,o1"), Value::text("a,o2")};
//   stable_sort_values(values);                             // a,o2 then b,o1
//   order_values(Value::integer(1), Value::real(1.5)) < 0;  // true
//   order_values(Value::text("a"), Value::integer(1));      // throws TypeError
#pragma once

#include <compare>
#include <span>

#include "core/common/value.hpp"

namespace photonyx {

std::weak_ordering order_values(const Value& a, const Value& b);
std::weak_ordering order_sequences(std::span<const Value> a, std::span<const Value> b);
// The order of the two-element sequences [a1, a2] and [b1, b2], without building them.
std::weak_ordering order_pairs(const Value& a1, const Value& a2, const Value& b1, const Value& b2);

inline bool order_less(const Value& a, const Value& b) {
  // Texts are what records hold almost everywhere; keep their comparison inline.
  const std::string* ta = a.if_text();
  const std::string* tb = b.if_text();
  if (ta != nullptr && tb != nullptr) return *ta < *tb;
  return order_values(a, b) < 0;
}

// Stable sort by order_less. If the sort throws, `values` is left as it was.
void stable_sort_values(Sequence& values);

}  // namespace photonyx
