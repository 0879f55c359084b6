// The core's internal fast paths, checked against the plain algorithm they stand in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/common/hash_index.hpp"
#include "core/common/sequence_match.hpp"
#include "core/common/text_order.hpp"
#include "core/common/value.hpp"

namespace {

using photonyx::Sequence;
using photonyx::Value;
using photonyx::detail::HashIndex;
using photonyx::detail::match_sequences;
using photonyx::detail::stable_text_order;

std::vector<std::uint32_t> reference_order(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::vector<std::uint32_t> order(first.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (first[a] != first[b]) return first[a] < first[b];
    return !second.empty() && second[a] < second[b];
  });
  return order;
}

std::vector<const std::string*> pointers(const std::vector<std::string>& texts) {
  std::vector<const std::string*> out;
  for (const std::string& t : texts) out.push_back(&t);
  return out;
}

// Texts built to meet every case of the 16-byte prefix keys: equal prefixes, texts ending inside,
// at and beyond the prefix, NUL bytes (which the zero padding must not be confused with), bytes
// above 0x7F, exact duplicates (stability).
std::string random_text(std::mt19937& rng) {
  static const std::string kStems[] = {"", "mmi_0123456789ab", "mmi_0123456789a", "ERROR_NO_CONNECTION", "a"};
  static const char kBytes[] = {'\0', 'a', 'b', ',', '\x7F', '\xC3', '\xED', 'Z'};
  std::string t = kStems[rng() % 5];
  const std::size_t extra = rng() % 4;
  for (std::size_t i = 0; i < extra; ++i) t.push_back(kBytes[rng() % sizeof kBytes]);
  return t;
}

TEST(StableTextOrder, AgreesWithAStableSortOfTheTexts) {
  std::mt19937 rng(99);
  for (const std::size_t n : {0UL, 1UL, 2UL, 17UL, 300UL, 3000UL}) {
    std::vector<std::string> first(n);
    std::vector<std::string> second(n);
    for (std::size_t i = 0; i < n; ++i) {
      first[i] = random_text(rng);
      second[i] = random_text(rng);
    }
    EXPECT_EQ(stable_text_order(pointers(first), {}), reference_order(first, {})) << n << " texts";
    EXPECT_EQ(stable_text_order(pointers(first), pointers(second)), reference_order(first, second)) << n << " pairs";
  }
}

TEST(StableTextOrder, EdgesOfThePrefix) {
  const std::vector<std::string> texts = {
      std::string("a\0", 2), "a", std::string("a\0b", 3), "mmi_0123456789abX", "mmi_0123456789ab",
      "mmi_0123456789abW",   "",  "\xED\xA0\x80",         "\xEE\x80\x80",      "mmi_0123456789ab",
  };
  EXPECT_EQ(stable_text_order(pointers(texts), {}), reference_order(texts, {}));
}

TEST(HashIndex, CollidingHashesAreToldApartByTheMatch) {
  HashIndex index;
  for (std::uint32_t p = 0; p < 100; ++p) index.insert(42, p);  // every payload under one hash
  index.insert(7, 500);
  for (std::uint32_t p = 0; p < 100; ++p) {
    EXPECT_EQ(index.find(42, [&](std::uint32_t candidate) { return candidate == p; }), p);
  }
  EXPECT_EQ(index.find(42, [](std::uint32_t candidate) { return candidate == 500; }), HashIndex::npos);
  EXPECT_EQ(index.find(7, [](std::uint32_t) { return true; }), 500U);
  EXPECT_EQ(index.find(8, [](std::uint32_t) { return true; }), HashIndex::npos);

  std::vector<std::uint32_t> renumber(501, 0);
  for (std::uint32_t p = 0; p < 100; ++p) renumber[p] = 1000 + p;
  renumber[500] = 3;
  index.remap(renumber);
  EXPECT_EQ(index.find(42, [](std::uint32_t candidate) { return candidate == 1099; }), 1099U);
  EXPECT_EQ(index.find(7, [](std::uint32_t) { return true; }), 3U);
}

}  // namespace

// Sizes around the pair-by-pair path's 64 pairs, with one side empty or short: every element of a
// longer side must still be told matched or not (a bit per element, and no bit past the 64th).
TEST(MatchSequences, EverySizeAroundThePairwiseLimitMatchesAPlainSearch) {
  const auto numbers = [](std::size_t n, std::int64_t from) {
    Sequence s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(Value::integer(from + static_cast<std::int64_t>(i)));
    return s;
  };
  // Positions of `x` without an equal element in `y`, found the plain way.
  const auto unmatched = [](const Sequence& x, const Sequence& y) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < x.size(); ++i) {
      if (std::none_of(y.begin(), y.end(), [&](const Value& v) { return equivalent(x[i], v); })) out.push_back(i);
    }
    return out;
  };
  struct Case {
    std::size_t a, b;
    std::int64_t b_from;  // b's first number; a's is 0, so the overlap is what b_from leaves
  };
  const std::vector<Case> cases = {{0, 0, 0},   {0, 1, 0},   {0, 64, 0}, {0, 65, 0}, {0, 200, 0},
                                   {65, 0, 0},  {200, 0, 0}, {1, 64, 0}, {1, 65, 0}, {64, 1, 63},
                                   {65, 1, 64}, {2, 32, 1},  {2, 33, 1}, {8, 8, 4},  {9, 8, 4}};
  for (const Case& c : cases) {
    const Sequence a = numbers(c.a, 0);
    const Sequence b = numbers(c.b, c.b_from);
    const auto found = match_sequences(a, b, /*stop_at_first=*/false);
    EXPECT_EQ(found.only_a, unmatched(a, b)) << c.a << " against " << c.b;
    EXPECT_EQ(found.only_b, unmatched(b, a)) << c.a << " against " << c.b;
    const auto first = match_sequences(a, b, /*stop_at_first=*/true);
    EXPECT_EQ(first.empty(), found.empty()) << c.a << " against " << c.b;
    EXPECT_LE(first.only_a.size() + first.only_b.size(), 1U);
  }
}
