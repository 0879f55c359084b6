// One of N shards of a batch run (--shard K/N): the cells split round robin in natural order of
// their names, so that N runs, one per shard, together build every cell exactly once, whatever
// order the cells come in.
//
//   const std::optional<Shard> shard = parse_shard("2/3");    // {.index = 2, .count = 3}
//   const std::vector<bool> mine = shard_members(names, *shard);  // names[i] is this shard's
//   shard_report_name("build_report", *shard) == "build_report.shard-2-of-3.json"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace photonyx::batch {

struct Shard {
  std::size_t index = 1;  // 1..count
  std::size_t count = 1;
};

// "K/N" with 1 <= K <= N, both decimal counts (blanks around them allowed); nothing for anything
// else.
std::optional<Shard> parse_shard(std::string_view text);

// Whether each of `names` falls to `shard`: the cell at position p of the natural order is shard
// (p mod N) + 1's. Names with equal keys keep their given order (natural_sort is stable).
std::vector<bool> shard_members(const std::vector<std::string>& names, const Shard& shard);

// "<stem>.shard-K-of-N.json".
std::string shard_report_name(std::string_view stem, const Shard& shard);

}  // namespace photonyx::batch
