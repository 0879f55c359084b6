/*
 * Checks how a batch is split between shards. A text such as 2/3 is parsed into an index counted
 * from one and a count, shard_members marks the cells that shard takes, and the same pair goes
 * into its report's name. The tests build the later Shard values by hand, so they don't depend on
 * the parser.
 */
#include "core/batch/shard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace photonyx::batch {
namespace {

struct ParseCase {
  const char* text;
  bool valid;
  std::size_t index;
  std::size_t count;
};

TEST(Shard, ParsesKOfNAndRefusesTheRest) {
  const ParseCase cases[] = {
      {"1/1", true, 1, 1},     {"2/3", true, 2, 3},
      {" 3 / 3 ", true, 3, 3}, {"007/10", true, 7, 10},
      {"0/3", false, 0, 0},    {"4/3", false, 0, 0},
      {"3", false, 0, 0},      {"/3", false, 0, 0},
      {"1/", false, 0, 0},     {"-1/3", false, 0, 0},
      {"+1/3", false, 0, 0},   {"1/3/4", false, 0, 0},
      {"1.0/3", false, 0, 0},  {"1/99999999999", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const ParseCase& c : cases) {
    const std::optional<Shard> got = parse_shard(c.text);
    // Fatal on a mismatch, because the lines below read through got; refused rows leave the loop
    // before that, so their zeros are never compared.
    ASSERT_EQ(got.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(got->index, c.index) << c.text;
    EXPECT_EQ(got->count, c.count) << c.text;
  }
}

TEST(Shard, EveryCellFallsToExactlyOneShardRoundRobinInNaturalOrder) {
  // Given out of order: the split follows natural order (c1, c2, c3, c10, c11), not this one.
  const std::vector<std::string> names{"c10", "c2", "c1", "c11", "c3"};
  // Each row follows the given order, not the sorted one: c10 is fourth in natural order, so it
  // wraps round to shard 1, yet its mark stands at element 0.
  const std::vector<std::vector<bool>> expected{
      {true, false, true, false, false},   // 1/3: c1, c10
      {false, true, false, true, false},   // 2/3: c2, c11
      {false, false, false, false, true},  // 3/3: c3
  };
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_EQ(shard_members(names, {k, 3}), expected[k - 1]) << k;
  EXPECT_EQ(shard_members(names, {1, 1}), std::vector<bool>(5, true));
  // More shards than cells: the last ones are empty.
  EXPECT_EQ(shard_members({"a"}, {2, 2}), std::vector<bool>{false});
}

TEST(Shard, ReportNameSaysWhichShard) {
  EXPECT_EQ(shard_report_name("build_report", {2, 3}), "build_report.shard-2-of-3.json");
}

}  // namespace
}  // namespace photonyx::batch
