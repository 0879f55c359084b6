/*
 * Splits a batch run by sorting the cell names once and dealing the sorted positions out in turn.
 * The parser turns the command's text into an index and a count, and the other two functions take
 * that pair as it is. No state is kept between calls, so separate runs agree on the split only
 * when they are given the same names.
 */
#include "core/batch/shard.hpp"

#include <charconv>

#include "core/batch/natural_order.hpp"

namespace photonyx::batch {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A count of decimal digits only: from_chars alone would take a sign or stop early.
std::optional<std::size_t> count_of(std::string_view text) {
  text = trimmed(text);
  // Nine digits at most, so the value stays below 1,000,000,000 and fits even a 32-bit size_t; the
  // conversion below therefore cannot overflow, and its result needs no check.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::size_t> index = count_of(text.substr(0, slash));
  const std::optional<std::size_t> count = count_of(text.substr(slash + 1));
  // "0/3" and "4/3" both end here. With 1 <= index <= count the count cannot be zero, which
  // shard_members needs for its modulus.
  if (!index || !count || *index < 1 || *index > *count) return std::nullopt;
  return Shard{*index, *count};
}

std::vector<bool> shard_members(const std::vector<std::string>& names, const Shard& shard) {
  std::vector<bool> members(names.size(), false);
  const std::vector<std::size_t> order = natural_sort(names);
  for (std::size_t position = 0; position < order.size(); ++position) {
    // The sort gives positions and the answer is wanted by the caller's index, hence the write
    // through order. Shard 2 of 3 gets positions 1, 4, 7.
    members[order[position]] = position % shard.count == shard.index - 1;
  }
  return members;
}

std::string shard_report_name(std::string_view stem, const Shard& shard) {
  return std::string(stem) + ".shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count) + ".json";
}

}  // namespace photonyx::batch
