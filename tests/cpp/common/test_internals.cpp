// The core's internal fast paths, checked against the plain algorithm they stand in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/common/hash_index.hpp"
#include "core/common/text_order.hpp"

namespace {

using photonyx::detail::HashIndex;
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
