/*
 * Decides by hand-written matchers which tag a plain scalar gets, and splits timestamp texts into
 * their parts. resolve_plain looks at the first character and runs only the matchers whose
 * patterns can start with it; what none accepts is a string. The matchers walk an index through
 * the text, with npos or false for failure, and test the end with at_end. The resolver's timestamp
 * test and parse_timestamp share match_date and match_time, which fill a TimestampParts with
 * views, so the text must outlive the result. Digits are checked for shape, not for calendar
 * range.
 */
#include "core/yaml/resolver.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace photonyx::yaml::detail {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of a pattern: the end of the value, or a final line feed (Python's "$").
bool at_end(std::string_view v, std::size_t i) { return i == v.size() || (i + 1 == v.size() && v[i] == '\n'); }

// Returns i itself when nothing matches, so a caller that needs at least one character must
// compare the result with its start.
std::size_t skip_set(std::string_view v, std::size_t i, bool (*in)(char)) {
  while (i < v.size() && in(v[i])) ++i;
  return i;
}
bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool binary_or_underscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_or_underscore(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; }

// Every pattern of the resolver and of the timestamp constructor is deterministic when read
// greedily: each optional or repeated part is followed by a character it cannot take, so the
// greedy reading is the only one that can succeed. The matchers below read them that way.

// The end of a maximal run of ASCII digits from i.
std::size_t digit_run(std::string_view v, std::size_t i) {
  while (i < v.size() && is_digit(v[i])) ++i;
  return i;
}

// (?::[0-5]?[0-9])+ from i: the position after the groups, or npos when none matches.
std::size_t sexagesimal_groups(std::string_view v, std::size_t i) {
  // Stays npos until one group has matched, which is how "at least one group" is enforced.
  std::size_t end = std::string_view::npos;
  while (i < v.size() && v[i] == ':') {
    const std::size_t q = i + 1;
    // Two digits are tried before one. In "1:75" the 7 cannot lead a pair, so the group takes 7
    // alone and stops before the 5; the caller's check of what follows then rejects the text.
    if (q + 1 < v.size() && v[q] >= '0' && v[q] <= '5' && is_digit(v[q + 1])) {
      i = q + 2;
    } else if (q < v.size() && is_digit(v[q])) {
      i = q + 1;
    } else {
      return std::string_view::npos;  // a ':' that starts no group: the pattern fails here
    }
    end = i;
  }
  return end;
}

bool matches_bool(std::string_view v) {
  static constexpr std::string_view words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                               "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  // Drops one final line feed, as "$" allows: "yes\n" is a boolean, "yes\n\n" is not.
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return std::find(std::begin(words), std::end(words), v) != std::end(words);
}

bool matches_null(std::string_view v) {
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// (?:[eE][-+][0-9]+)?$ from i.
bool exponent_then_end(std::string_view v, std::size_t i) {
  if (at_end(v, i)) return true;
  // The exponent's sign is mandatory, so "1.5e+3" is a float but "1.5e3" ends up a string. The
  // length test comes first because three characters are read.
  if (i + 2 < v.size() && (v[i] == 'e' || v[i] == 'E') && (v[i + 1] == '-' || v[i + 1] == '+') && is_digit(v[i + 2])) {
    return at_end(v, digit_run(v, i + 2));
  }
  return false;
}

// `at` must not exceed v.size(), or substr throws, which would end the program under the noexcept
// resolve_plain. The callers pass 0, or 1 after a sign they have seen.
bool one_of(std::string_view v, std::size_t at, std::initializer_list<std::string_view> words) {
  for (const std::string_view w : words) {
    if (v.substr(at, w.size()) == w && at_end(v, at + w.size())) return true;
  }
  return false;
}

bool matches_float(std::string_view v) {
  const bool sign = !v.empty() && (v[0] == '-' || v[0] == '+');
  const std::size_t s = sign ? 1 : 0;
  // A sign is allowed before .inf but not before .nan, so "-.nan" is a string.
  if (!sign && one_of(v, 0, {".nan", ".NaN", ".NAN"})) return true;
  if (one_of(v, s, {".inf", ".Inf", ".INF"})) return true;
  if (s < v.size() && is_digit(v[s])) {
    const std::size_t j = skip_set(v, s + 1, digit_or_underscore);
    // [0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    if (j < v.size() && v[j] == '.' && exponent_then_end(v, skip_set(v, j + 1, digit_or_underscore))) return true;
    // [0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    const std::size_t g = sexagesimal_groups(v, j);
    // The sexagesimal form needs its point: "1:30.5" has its groups end at index 4, on the '.',
    // and is a float, while "1:30" fails here and is left to matches_int.
    return g != std::string_view::npos && g < v.size() && v[g] == '.' &&
           at_end(v, skip_set(v, g + 1, digit_or_underscore));
  }
  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?  (no sign)
  if (!sign && v.size() > 1 && v[0] == '.' && is_digit(v[1]))
    return exponent_then_end(v, skip_set(v, 2, digit_or_underscore));
  // A signed text with no digit before the point, such as "-.5", ends here and becomes a string.
  return false;
}

bool matches_int(std::string_view v) {
  const std::size_t s = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (s >= v.size() || !is_digit(v[s])) return false;
  // Demands at least one character after the prefix, so a bare "0b" or "0x" is no integer. An
  // underscore counts as one: "0b_" matches although it holds no digit.
  const auto run_to_end = [&v](std::size_t from, bool (*in)(char)) {
    const std::size_t j = skip_set(v, from, in);
    return j > from && at_end(v, j);
  };
  if (v.substr(s, 2) == "0b" && run_to_end(s + 2, binary_or_underscore)) return true;
  // A leading zero means octal: "010" matches, "08" matches nothing below either and stays a
  // string. The second test accepts a lone "0", whose run is empty.
  if (v[s] == '0' && (run_to_end(s + 1, octal_or_underscore) || at_end(v, s + 1))) return true;
  if (v.substr(s, 2) == "0x" && run_to_end(s + 2, hex_or_underscore)) return true;
  // Decimal and sexagesimal integers start with 1 to 9, so "1:30" is an integer and "0:30" a
  // string.
  if (v[s] >= '1' && v[s] <= '9') {
    const std::size_t j = skip_set(v, s + 1, digit_or_underscore);
    if (at_end(v, j)) return true;
    const std::size_t g = sexagesimal_groups(v, j);
    return g != std::string_view::npos && at_end(v, g);
  }
  return false;
}

// [0-9][0-9]? followed by a character the digits cannot be: the end of the run, or npos.
std::size_t one_or_two_digits(std::string_view v, std::size_t i) {
  const std::size_t e = digit_run(v, i);
  // The whole run is measured, so three digits are refused rather than read as two and a
  // remainder.
  return e > i && e - i <= 2 ? e : std::string_view::npos;
}

// (?:[Tt]|[ \t]+)H?H:MM:SS(?:\.F*)?(?:[ \t]*(?:Z|[-+]H?H(?::MM)?))?$ from i.
bool match_time(std::string_view v, std::size_t i, TimestampParts& t) {
  // `t` is filled along the way and may be partly set when the match fails, so callers must
  // discard it on false.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (i < v.size() && (v[i] == 'T' || v[i] == 't')) {
    ++i;
  } else {
    std::size_t j = i;
    while (j < v.size() && blank(v[j])) ++j;
    if (j == i) return false;
    i = j;
  }
  const std::size_t h = one_or_two_digits(v, i);
  if (h == std::string_view::npos || h >= v.size() || v[h] != ':') return false;
  t.hour = v.substr(i, h - i);
  // Minute and second need exactly two digits each. The bounds test on h + 3 must precede the
  // reads at h + 3 and h + 4.
  if (digit_run(v, h + 1) != h + 3 || h + 3 >= v.size() || v[h + 3] != ':' || digit_run(v, h + 4) != h + 6)
    return false;
  t.minute = v.substr(h + 1, 2);
  t.second = v.substr(h + 4, 2);
  i = h + 6;
  if (i < v.size() && v[i] == '.') {
    const std::size_t f = digit_run(v, i + 1);
    // Recorded apart from the digits because "21:59:43." is accepted with an empty fraction.
    t.has_fraction = true;
    t.fraction = v.substr(i + 1, f - i - 1);
    i = f;
  }
  t.has_time = true;
  // Tested before blanks are skipped: blanks are allowed only ahead of a zone, so a time with a
  // trailing space fails.
  if (at_end(v, i)) return true;
  while (i < v.size() && blank(v[i])) ++i;
  if (i < v.size() && v[i] == 'Z') {
    t.tz = 'Z';
    return at_end(v, i + 1);
  }
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    const std::size_t th = one_or_two_digits(v, i + 1);
    if (th == std::string_view::npos) return false;
    t.tz = v[i];
    t.tz_hour = v.substr(i + 1, th - i - 1);
    // A zone may be hours only, as in "-5"; tz_minute then stays empty.
    if (at_end(v, th)) return true;
    if (th < v.size() && v[th] == ':' && digit_run(v, th + 1) == th + 3 && at_end(v, th + 3)) {
      t.tz_minute = v.substr(th + 1, 2);
      return true;
    }
  }
  return false;
}

// YYYY-M?M-D?D from the start: the end of the day, or npos. Fills year, month, day.
std::size_t match_date(std::string_view v, TimestampParts& t) {
  // Exactly four digits must come first; "20011-12-14" has a run of five and fails.
  if (digit_run(v, 0) != 4 || v.size() < 5 || v[4] != '-') return std::string_view::npos;
  const std::size_t m = one_or_two_digits(v, 5);
  if (m == std::string_view::npos || m >= v.size() || v[m] != '-') return std::string_view::npos;
  const std::size_t d = one_or_two_digits(v, m + 1);
  if (d == std::string_view::npos) return std::string_view::npos;
  t.year = v.substr(0, 4);
  t.month = v.substr(5, m - 5);
  t.day = v.substr(m + 1, d - m - 1);
  return d;
}

// The resolver's timestamp pattern: a date alone needs two-digit month and day.
bool matches_timestamp(std::string_view v) {
  TimestampParts t;
  const std::size_t d = match_date(v, t);
  if (d == std::string_view::npos) return false;
  // "2001-1-1" alone fails here, and then in match_time for lack of a separator, so it is a
  // string; "2001-1-1 1:00:00" is a timestamp.
  if (t.month.size() == 2 && t.day.size() == 2 && at_end(v, d)) return true;
  return match_time(v, d, t);
}

}  // namespace

// SafeConstructor.timestamp_regexp: the time part is optional.
std::optional<TimestampParts> parse_timestamp(std::string_view v) {
  TimestampParts t;
  const std::size_t d = match_date(v, t);
  if (d == std::string_view::npos) return std::nullopt;
  // One-digit months and days are accepted even without a time, so "2001-1-1" parses here although
  // resolve_plain calls it a string.
  if (at_end(v, d) || match_time(v, d, t)) return t;
  return std::nullopt;
}

Tag tag_from_name(std::string_view name) noexcept {
  // substr shortens its count for a name shorter than the prefix, so the comparison simply fails
  // and nothing throws.
  if (name.substr(0, kTagPrefix.size()) != kTagPrefix) return Tag::Other;
  const std::string_view s = name.substr(kTagPrefix.size());
  if (s == "str") return Tag::Str;
  if (s == "map") return Tag::Map;
  if (s == "seq") return Tag::Seq;
  if (s == "int") return Tag::Int;
  if (s == "float") return Tag::Float;
  if (s == "bool") return Tag::Bool;
  if (s == "null") return Tag::Null;
  if (s == "binary") return Tag::Binary;
  if (s == "timestamp") return Tag::Timestamp;
  if (s == "omap") return Tag::Omap;
  if (s == "pairs") return Tag::Pairs;
  if (s == "set") return Tag::Set;
  if (s == "merge") return Tag::Merge;
  if (s == "value") return Tag::Value;
  return Tag::Other;
}

std::string tag_name(Tag tag) {
  // Indexed by the enum's value, so the order must be that of Tag in resolver.hpp. Other comes
  // last, one past the table, and gives "?"; a new tag needs its name at the same position.
  static constexpr std::string_view names[] = {"null", "bool", "int",  "float", "binary", "timestamp", "str",
                                               "seq",  "map",  "omap", "pairs", "set",    "merge",     "value"};
  const auto i = static_cast<std::size_t>(tag);
  return i < std::size(names) ? std::string(kTagPrefix) + std::string(names[i]) : std::string("?");
}

Tag resolve_plain(std::string_view v) noexcept {
  if (v.empty()) return Tag::Null;
  // Resolvers are tried in the order they were added, per first character.
  switch (v[0]) {
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O': return matches_bool(v) ? Tag::Bool : Tag::Str;
    // The words "no" and "null" share their first letter, so both matchers run here.
    case 'n':
    case 'N':
      if (matches_bool(v)) return Tag::Bool;
      return matches_null(v) ? Tag::Null : Tag::Str;
    case '~': return matches_null(v) ? Tag::Null : Tag::Str;
    case '<': return (v == "<<" || v == "<<\n") ? Tag::Merge : Tag::Str;
    case '=': return (v == "=" || v == "=\n") ? Tag::Value : Tag::Str;
    case '.': return matches_float(v) ? Tag::Float : Tag::Str;
    case '-':
    case '+':
      if (matches_float(v)) return Tag::Float;
      return matches_int(v) ? Tag::Int : Tag::Str;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // The order does not affect the result: a float match contains a '.', an integer match has
      // neither '.' nor '-' after its first digit, and a timestamp has a '-' after its year.
      if (matches_float(v)) return Tag::Float;
      if (matches_int(v)) return Tag::Int;
      return matches_timestamp(v) ? Tag::Timestamp : Tag::Str;
    // No matcher runs for other first characters, so a pattern that may start with a new one needs
    // a case above.
    default: return Tag::Str;
  }
}

}  // namespace photonyx::yaml::detail
