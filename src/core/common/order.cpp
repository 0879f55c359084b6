#include "core/common/order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"

namespace photonyx {

namespace {

bool is_number(const Value& v) noexcept {
  const Kind k = v.kind();
  return k == Kind::Bool || k == Kind::Int || k == Kind::Real;
}

[[noreturn]] void unorderable(const Value& a, const Value& b) {
  throw TypeError("cannot order " + describe(a) + " against " + describe(b));
}

// Canonical decimals (see core/common/value.hpp) compared as integers.
std::weak_ordering compare_decimals(const std::string& a, const std::string& b) {
  const bool neg_a = a.front() == '-';
  const bool neg_b = b.front() == '-';
  if (neg_a != neg_b) return neg_a ? std::weak_ordering::less : std::weak_ordering::greater;
  std::weak_ordering magnitude = a.size() != b.size() ? (a.size() <=> b.size()) : (a.compare(b) <=> 0);
  // compare() sees the "-" in both or neither, so it compares the digits alone.
  return neg_a ? 0 <=> magnitude : magnitude;
}

// An exact integer as int64 or canonical decimal text.
struct Integer {
  bool big = false;
  std::int64_t small = 0;
  const std::string* decimal = nullptr;
};

Integer integer_of(const Value& v) {
  if (v.tag() == Value::Tag::Bool) return {false, v.bool_unchecked() ? 1 : 0, nullptr};
  if (v.tag() == Value::Tag::Int64) return {false, v.small_int_unchecked(), nullptr};
  return {true, 0, &v.big_int_unchecked()};
}

std::weak_ordering compare_integers(const Integer& a, const Integer& b) {
  if (!a.big && !b.big) return a.small <=> b.small;
  // A big integer lies outside int64, so against a small one its sign decides.
  if (a.big && b.big) return compare_decimals(*a.decimal, *b.decimal);
  if (a.big) return a.decimal->front() == '-' ? std::weak_ordering::less : std::weak_ordering::greater;
  return b.decimal->front() == '-' ? std::weak_ordering::greater : std::weak_ordering::less;
}

// Exact comparison of an integer with a finite, non-NaN double.
std::weak_ordering compare_integer_real(const Integer& a, double r) {
  if (std::isinf(r)) return r > 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  if (!a.big) {
    constexpr double two63 = 9223372036854775808.0;
    if (r >= two63) return std::weak_ordering::less;
    if (r < -two63) return std::weak_ordering::greater;
    const double whole = std::trunc(r);
    const auto whole_int = static_cast<std::int64_t>(whole);  // exact: |whole| < 2^63
    if (a.small != whole_int) return a.small <=> whole_int;
    const double fraction = r - whole;
    if (fraction > 0) return std::weak_ordering::less;
    if (fraction < 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  // Rounding to double is monotonic, so a differing rounded value already decides. When it ties,
  // r is a whole number (|r| >= 2^63) and its exact decimal settles it.
  const double rounded = std::strtod(a.decimal->c_str(), nullptr);
  if (rounded < r) return std::weak_ordering::less;
  if (rounded > r) return std::weak_ordering::greater;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  std::string exact(buf);
  if (exact == "-0") exact = "0";
  return compare_decimals(*a.decimal, exact);
}

std::weak_ordering compare_numbers(const Value& a, const Value& b) {
  const bool real_a = a.tag() == Value::Tag::Real;
  const bool real_b = b.tag() == Value::Tag::Real;
  if (real_a && real_b) {
    const double x = a.real_unchecked();
    const double y = b.real_unchecked();
    const bool nan_x = std::isnan(x);
    const bool nan_y = std::isnan(y);
    if (nan_x || nan_y) return nan_x <=> nan_y;  // NaN last, level with NaN
    return x < y ? std::weak_ordering::less : (y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  if (real_a) {
    if (std::isnan(a.real_unchecked())) return std::weak_ordering::greater;
    return 0 <=> compare_integer_real(integer_of(b), a.real_unchecked());
  }
  if (real_b) {
    if (std::isnan(b.real_unchecked())) return std::weak_ordering::less;
    return compare_integer_real(integer_of(a), b.real_unchecked());
  }
  return compare_integers(integer_of(a), integer_of(b));
}

// Python's ==, as list comparison uses it to skip equal positions. Never throws.
bool python_equal(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Sequence: {
      const Sequence& x = a.as_sequence();
      const Sequence& y = b.as_sequence();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!python_equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::Mapping: {
      // Keys are looked up by the core's key identity (1 and true are different keys here).
      const Mapping& x = a.as_mapping();
      const Mapping& y = b.as_mapping();
      if (x.size() != y.size()) return false;
      for (const MappingEntry& e : x) {
        const Value* other = y.find(e.key);
        if (other == nullptr || !python_equal(e.value, *other)) return false;
      }
      return true;
    }
    default: return equivalent(a, b);  // None, texts, opaque values
  }
}

}  // namespace

std::weak_ordering order_sequences(std::span<const Value> a, std::span<const Value> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (python_equal(a[i], b[i])) continue;
    return order_values(a[i], b[i]);
  }
  return a.size() <=> b.size();
}

std::weak_ordering order_pairs(const Value& a1, const Value& a2, const Value& b1, const Value& b2) {
  if (!python_equal(a1, b1)) return order_values(a1, b1);
  if (!python_equal(a2, b2)) return order_values(a2, b2);
  return std::weak_ordering::equivalent;
}

std::weak_ordering order_values(const Value& a, const Value& b) {
  const std::string* ta = a.if_text();
  const std::string* tb = b.if_text();
  if (ta != nullptr && tb != nullptr) return ta->compare(*tb) <=> 0;
  if (is_number(a) && is_number(b)) return compare_numbers(a, b);
  if (a.is_sequence() && b.is_sequence()) {
    try {
      return order_sequences(a.as_sequence(), b.as_sequence());
    } catch (const TypeError& inner) {
      throw TypeError("cannot order " + describe(a) + " against " + describe(b) + ": " + inner.what());
    }
  }
  unorderable(a, b);
}

void stable_sort_values(Sequence& values) {
  // Sort positions first, so that a throwing comparison leaves the values untouched. An element is
  // never compared with itself (checked sorts probe that), as Python never does: one None sorts fine.
  std::vector<std::uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return x != y && order_less(values[x], values[y]); });
  Sequence sorted;
  sorted.reserve(values.size());
  for (const std::uint32_t p : order) sorted.push_back(std::move(values[p]));
  values.swap(sorted);
}

}  // namespace photonyx
