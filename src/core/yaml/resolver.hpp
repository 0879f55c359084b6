// Tags and the implicit resolver of PyYAML's SafeLoader (YAML 1.1): which tag a plain scalar gets,
// by PyYAML's regular expressions, and the timestamp pattern the constructor reads dates with.
// Internal to core/yaml.
//
//   resolve_plain("0x1F")          // Tag::Int
//   resolve_plain("2001-12-14")    // Tag::Timestamp
//   tag_from_name("tag:yaml.org,2002:binary")   // Tag::Binary
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace photonyx::yaml::detail {

// The tags SafeConstructor knows, and Other for every tag it has no constructor for. Merge and
// Value are resolved tags without a constructor: "<<" is a merge key only as a mapping key, "=" is
// read as the text "=" only as a mapping key; anywhere else both are construction errors.
enum class Tag : std::uint8_t {
  Null,
  Bool,
  Int,
  Float,
  Binary,
  Timestamp,
  Str,
  Seq,
  Map,
  Omap,
  Pairs,
  Set,
  Merge,
  Value,
  Other
};

// The tag a libyaml event names ("tag:yaml.org,2002:int", ...), Other for the rest.
Tag tag_from_name(std::string_view name) noexcept;
// "tag:yaml.org,2002:" + the short name, for messages.
std::string tag_name(Tag tag);

// Resolver.resolve for a plain scalar (or one tagged "!"): Null, Bool, Int, Float, Merge,
// Timestamp, Value or Str, by PyYAML's regular expressions, including their "$", which also
// matches before a final line feed.
Tag resolve_plain(std::string_view value) noexcept;

// The parts of a timestamp text, as views into it; empty where the text has none.
struct TimestampParts {
  std::string_view year, month, day, hour, minute, second, fraction;
  bool has_time = false;
  bool has_fraction = false;
  char tz = 0;  // 0, 'Z', '+' or '-'
  std::string_view tz_hour, tz_minute;
};

// SafeConstructor.timestamp_regexp: YYYY-M?M-D?D, then optionally a time with fraction and zone;
// nothing when the text does not match.
std::optional<TimestampParts> parse_timestamp(std::string_view value);

}  // namespace photonyx::yaml::detail
