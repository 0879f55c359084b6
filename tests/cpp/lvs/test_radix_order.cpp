// The radix orders of the layout record give what the comparison sorts give: the text order of
// core/common/text_order.hpp, stable, and a stable order of 64-bit words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/text_order.hpp"
#include "core/lvs/radix_order.hpp"

namespace {

using photonyx::lvs::detail::radix_sort_words;
using photonyx::lvs::detail::radix_text_order;
using photonyx::lvs::detail::RadixItem;

std::vector<const std::string*> pointers(const std::vector<std::string>& texts) {
  std::vector<const std::string*> out;
  for (const std::string& t : texts) out.push_back(&t);
  return out;
}

TEST(RadixOrder, TextsAsTheTextOrderSortsThem) {
  // Texts that tie in their first eight bytes, end inside them, repeat, hold bytes above 0x7F and
  // zero bytes, and pairs whose first texts are equal.
  std::mt19937 random(7);
  const std::vector<std::string> stems = {
      "",          "w",         "w1",        "w12345,o", "ERROR_NO_CONNECTION", "\xC3\xA9", "Z", std::string("a\0b", 3),
      "w12345,o1", "w12345,o2", "w123456789"};
  std::uniform_int_distribution<std::size_t> stem(0, stems.size() - 1);
  std::uniform_int_distribution<int> tail(0, 3);
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 3000; ++i) {
    std::string a = stems[stem(random)];
    for (int k = tail(random); k > 0; --k) a.push_back(static_cast<char>('0' + tail(random)));
    first.push_back(a);
    second.push_back(stems[stem(random)]);
  }
  const std::vector<const std::string*> f = pointers(first);
  const std::vector<const std::string*> s = pointers(second);
  EXPECT_EQ(radix_text_order(f, {}), photonyx::detail::stable_text_order(f, {}));
  EXPECT_EQ(radix_text_order(f, s), photonyx::detail::stable_text_order(f, s));
  const std::vector<std::string_view> fv(first.begin(), first.end());
  const std::vector<std::string_view> sv(second.begin(), second.end());
  EXPECT_EQ(radix_text_order(std::span<const std::string_view>(fv), std::span<const std::string_view>(sv)),
            photonyx::detail::stable_text_order(f, s));
  EXPECT_TRUE(radix_text_order(std::span<const std::string* const>(), {}).empty());
}

TEST(RadixOrder, WordsStably) {
  std::mt19937_64 random(11);
  std::vector<RadixItem> items;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Few distinct words, some with high bits set, so that ties are many and every digit varies.
    const std::uint64_t word = (random() % 50) * 0x0123456789ABCDEFULL;
    items.push_back({word, i});
  }
  std::vector<RadixItem> expected = items;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const RadixItem& a, const RadixItem& b) { return a.word < b.word; });
  radix_sort_words(items);
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    EXPECT_EQ(items[k].word, expected[k].word) << k;
    EXPECT_EQ(items[k].position, expected[k].position) << k;
  }
}

}  // namespace
