// The constructors of PyYAML's SafeConstructor for scalar nodes: null, bool, int (of any size,
// sexagesimal too), float, timestamp and binary, with the values Python gives, or the failure
// Python raises. Internal to core/yaml.
//
//   construct_scalar(Tag::Int, "0x_1F").value          // the integer 31
//   construct_scalar(Tag::Timestamp, "2001-12-14").value   // Opaque "date" "2001-12-14"
//   construct_scalar(Tag::Bool, "x").failure->message   // "cannot read 'x' as a boolean (KeyError: 'x')"
//
// The texts of the opaque values are Python's str() of the objects (reader.hpp lists them); the
// reader's displays and key identities read them back with datetime_fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/value.hpp"
#include "core/yaml/resolver.hpp"

namespace photonyx::yaml::detail {

// A construction that Python refuses. `message` reads like Python's (e.g. "invalid literal for
// int() with base 10: 'x'"); PyYAML lets some of these through as ValueError, KeyError,
// IndexError or AttributeError, the native reader raises them all as ConstructorError.
struct ConstructFailure {
  std::string message;
  std::optional<std::string> context;  // "failed to decode base64 data: ..." has none
  // Python raises OverflowError here, not a YAML error: a sexagesimal real number whose places reach
  // 60**174, which float() cannot take.
  bool overflow = false;
};

// The most places of a sexagesimal real number: Python multiplies the k-th group from the right by
// float(60**k), which overflows from k = 174 on.
inline constexpr std::size_t kMaxRealPlaces = 174;

// The value SafeConstructor builds for a scalar node with `tag` (a scalar tag) and the text
// `value`, or a ConstructFailure.
struct ScalarResult {
  Value value;
  std::optional<ConstructFailure> failure;
};
ScalarResult construct_scalar(Tag tag, std::string_view value);

// Fields of a str(datetime) text "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]".
struct DateTimeFields {
  int year, month, day, hour, minute, second, micro;
  bool aware;
  int offset_minutes;
};
// The fields of a date text "YYYY-MM-DD" (the time fields stay 0) or of a datetime text as
// construct_scalar writes them.
DateTimeFields datetime_fields(std::string_view text);

// Days from 0001-01-01 (proleptic Gregorian), as datetime.toordinal() - 1.
long days_from_civil(int y, int m, int d) noexcept;

}  // namespace photonyx::yaml::detail
