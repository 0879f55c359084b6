#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/batch/natural_order.hpp"

namespace {

using photonyx::batch::natural_compare;
using photonyx::batch::natural_sort;

std::vector<std::string> sorted_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::size_t i : natural_sort(names)) out.push_back(names[i]);
  return out;
}

struct OrderCase {
  std::vector<std::string> given;
  std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << "{";
  for (const auto& n : c.given) *os << '"' << n << "\" ";
  *os << "}";
}

class NaturalSort : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NaturalSort, Orders) { EXPECT_EQ(sorted_names(GetParam().given), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalSort,
    ::testing::Values(OrderCase{{"c10", "c2", "c1"}, {"c1", "c2", "c10"}},
                      OrderCase{{"mzi10", "mzi2"}, {"mzi2", "mzi10"}},
                      OrderCase{{"ring_20a", "ring_3b"}, {"ring_3b", "ring_20a"}},
                      // Equal keys keep their given order, both ways round.
                      OrderCase{{"a1", "a01", "a001"}, {"a1", "a01", "a001"}}, OrderCase{{"a01", "a1"}, {"a01", "a1"}},
                      // Duplicates stay.
                      OrderCase{{"b", "a", "b"}, {"a", "b", "b"}},
                      // Case-sensitive text: upper case first; a name that ends first sorts first.
                      OrderCase{{"b", "B", "a", "ab", "a1"}, {"B", "a", "a1", "ab", "b"}},
                      // A leading digit means an empty first text run, which sorts before any text.
                      OrderCase{{"x", "10", "9", ""}, {"", "9", "10", "x"}},
                      // Digit runs longer than any integer type.
                      OrderCase{{"c123456789012345678901234567890", "c99999999999999999999999999999", "c5"},
                                {"c5", "c99999999999999999999999999999", "c123456789012345678901234567890"}},
                      // A minus sign is text, not a sign: "t" is a prefix of "t-", and -2 is the number 2.
                      OrderCase{{"t-10", "t-2", "t1"}, {"t1", "t-2", "t-10"}}, OrderCase{{}, {}}));

TEST(NaturalCompare, IsAntisymmetricAndLeadingZerosAreIgnored) {
  const std::vector<std::pair<std::string, std::string>> less{
      {"a2b", "a10a"}, {"a", "a0"}, {"0", "a"}, {"x9y1", "x9y01z"}, {"\xc3\xa9", "\xe2\x82\xac"}};
  for (const auto& [a, b] : less) {
    EXPECT_LT(natural_compare(a, b), 0) << a << " < " << b;
    EXPECT_GT(natural_compare(b, a), 0) << b << " > " << a;
  }
  EXPECT_EQ(natural_compare("v007", "v7"), 0);
  EXPECT_EQ(natural_compare("", ""), 0);
}

}  // namespace
