/*
 * Decides which YAML type a plain scalar has, then turns its text into a value the way Python's
 * constructors would. resolve_plain picks matchers by the first character and yields a tag;
 * construct_scalar takes that tag, or one written explicitly, with the text and hands both to a
 * construct function. Numbers go through python_int, python_float and a small big-integer class,
 * and bad input comes back as a failure inside ScalarResult. Dates, datetimes and bytes are kept
 * as opaque text in a fixed layout, which python_repr and python_key_identity later read back by
 * position, so writer and readers must change together.
 */
#include "core/yaml/scalars.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/common/repr.hpp"
#include "core/common/unicode.hpp"
#include "core/common/utf8.hpp"

namespace photonyx::yaml::detail {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// _PyUnicode_TransformDecimalAndSpaceToASCII, then the ASCII whitespace strip of int() and
// float(): empty when a character is neither ASCII, a space nor a decimal digit.
std::optional<std::string> python_number_text(std::string_view s) {
  // Other spaces become ' ' and other decimal digits become '0' to '9', so the parsers that follow
  // need to handle ASCII only. Whitespace inside the text survives the strip at the end and is
  // then rejected by python_int or python_float as a non-digit.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (unicode::is_space(c)) {
      out.push_back(' ');
    } else if (const int d = unicode::decimal_value(c); d >= 0) {
      out.push_back(static_cast<char>('0' + d));
    } else {
      return std::nullopt;
    }
  }
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = out.size();
  while (a < b && space(out[a])) ++a;
  while (b > a && space(out[b - 1])) --b;
  return out.substr(a, b - a);
}

// ---- integers of any size -------------------------------------------------------------------

// Magnitude in base 10^9, least significant limb first.
class BigNat {
 public:
  // v becomes a limb without being reduced, so it must be below 10^9. Starting with one limb, even
  // for zero, lets decimal() call back() without a check.
  explicit BigNat(std::uint32_t v = 0) { limbs_.push_back(v); }
  // Replaces the number n by n * m + a. With one limb 999999999, m = 10 and a = 5, x is
  // 9999999995, so the limb becomes 999999995 and the carry 9 is pushed as a new limb. Repeated
  // calls with m as the base read a digit string from its most significant digit.
  void mul_add(std::uint32_t m, std::uint32_t a) {
    std::uint64_t carry = a;
    for (std::uint32_t& limb : limbs_) {
      // The widening cast comes before the multiplication: a limb below 10^9 times a 32-bit factor
      // plus the carry fits in 64 bits but not in 32.
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(x % kBase);
      carry = x / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  // The shorter operand counts as padded with zero limbs. Two limbs and a carry stay below 2 *
  // 10^9, so the carry out of a step is 0 or 1 and one extra limb at the end is enough.
  void add(const BigNat& o) {
    std::uint64_t carry = 0;
    if (o.limbs_.size() > limbs_.size()) limbs_.resize(o.limbs_.size(), 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint64_t x = limbs_[i] + carry + (i < o.limbs_.size() ? o.limbs_[i] : 0);
      limbs_[i] = static_cast<std::uint32_t>(x % kBase);
      carry = x / kBase;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  // Schoolbook multiplication into a separate accumulator, so the limbs of both operands stay
  // intact until the products are finished.
  void mul(const BigNat& o) {
    std::vector<std::uint64_t> acc(limbs_.size() + o.limbs_.size() + 1, 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      // The loop runs on past the last limb of o while a carry remains, so the carry of this row
      // is stored before the next row starts. The accumulator entries therefore stay below 10^9,
      // and x cannot overflow 64 bits.
      for (std::size_t j = 0; j < o.limbs_.size() || carry != 0; ++j) {
        const std::uint64_t x = acc[i + j] + carry + (j < o.limbs_.size() ? static_cast<std::uint64_t>(limbs_[i]) * o.limbs_[j] : 0);
        acc[i + j] = x % kBase;
        carry = x / kBase;
      }
    }
    limbs_.assign(acc.size(), 0);
    for (std::size_t i = 0; i < acc.size(); ++i) limbs_[i] = static_cast<std::uint32_t>(acc[i]);
    // The accumulator is sized for the largest possible product, so its upper limbs are often
    // zero. They must go, because decimal() prints the top limb as the start of the number.
    trim();
  }
  // The top limb is printed bare and the lower ones are padded to nine digits, since their leading
  // zeros are part of the number: limbs {5, 1} give "1000000005".
  std::string decimal() const {
    std::string out = std::to_string(limbs_.back());
    char buf[16];
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::snprintf(buf, sizeof buf, "%09u", limbs_[i]);
      out += buf;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000ULL;
  void trim() {
    while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
  }
  // Holds at least one limb, and the limbs are below 10^9. decimal() depends on both.
  std::vector<std::uint32_t> limbs_;
};

// Zero has no sign in Python's integers, so "-0" is never produced. The test compares with "0"
// exactly, which requires a magnitude without leading zeros.
std::string signed_decimal(bool negative, const std::string& magnitude) {
  return negative && magnitude != "0" ? "-" + magnitude : magnitude;
}

// The exact decimal of an integral, finite double.
std::string exact_decimal(double r) {
  const bool negative = r < 0;
  double a = std::fabs(r);
  // Below 9.0e18 the value fits in 64 bits, so the cast is exact. Negative zero also ends here and
  // gives "0", because r < 0 is false for it.
  if (a < 9.0e18) return signed_decimal(negative, std::to_string(static_cast<std::uint64_t>(a)));
  int exponent = 0;
  const double m = std::frexp(a, &exponent);  // a = m * 2^exponent, 0.5 <= m < 1
  // Scaling by 2^53 makes the whole significand of a double an integer, so no bit is lost. For
  // 2^70, frexp gives 0.5 and 71, the mantissa is 2^52, and the loop below doubles it 71 - 53 = 18
  // times.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  // The mantissa is fed in as pieces of nine decimal digits, because mul_add takes 32-bit
  // arguments and the constructor needs a value below 10^9.
  BigNat n(static_cast<std::uint32_t>(mantissa / 1000000000ULL / 1000000000ULL));
  n.mul_add(1000000000U, static_cast<std::uint32_t>(mantissa / 1000000000ULL % 1000000000ULL));
  n.mul_add(1000000000U, static_cast<std::uint32_t>(mantissa % 1000000000ULL));
  // Values that reach this point have an exponent of at least 63, so the mantissa needs doubling
  // only and there is no fraction to drop.
  for (int k = 0; k < exponent - 53; ++k) n.mul_add(2, 0);
  return signed_decimal(negative, n.decimal());
}

// ---- Python's int() and float() ---------------------------------------------------------------

int digit_in(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d >= 0 && d < base ? d : -1;
}

std::string repr_for_message(std::string_view s) { return python_text_repr(s); }

// ---- the resolver's patterns ------------------------------------------------------------------

// The end of a pattern: the end of the value, or a final line feed (Python's "$").
bool at_end(std::string_view v, std::size_t i) { return i == v.size() || (i + 1 == v.size() && v[i] == '\n'); }

// Returns the first position at or after i whose character is not in the set. An empty run gives
// back i, which callers compare with when they need at least one character.
std::size_t skip_set(std::string_view v, std::size_t i, bool (*in)(char)) {
  while (i < v.size() && in(v[i])) ++i;
  return i;
}
bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool binary_or_underscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_or_underscore(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}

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
  // Stays npos when there is no ':' at i, so that the "+" of the pattern, at least one group, can
  // be told from success.
  std::size_t end = std::string_view::npos;
  while (i < v.size() && v[i] == ':') {
    const std::size_t q = i + 1;
    // Two digits are taken only when the first is 0 to 5. In ":75" the group is just the 7, and
    // the returned position points at the 5, where the caller's next test fails.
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
  static constexpr std::string_view words[] = {"yes", "Yes", "YES", "no",  "No",  "NO",  "true", "True", "TRUE",
                                               "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  // One final line feed is dropped because Python's "$" also matches before it. The comparison is
  // exact in case, so "yEs" is no boolean here.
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
  // The sign after the 'e' is required: "1.5e+3" is a float to the resolver, while "1.5e3" fails
  // here and stays a string.
  if (i + 2 < v.size() && (v[i] == 'e' || v[i] == 'E') && (v[i + 1] == '-' || v[i + 1] == '+') && is_digit(v[i + 2])) {
    return at_end(v, digit_run(v, i + 2));
  }
  return false;
}

// The position at must not lie beyond the end of v, since substr would throw and resolve_plain is
// noexcept. matches_float passes 1 only when it has seen a sign.
bool one_of(std::string_view v, std::size_t at, std::initializer_list<std::string_view> words) {
  for (const std::string_view w : words) {
    if (v.substr(at, w.size()) == w && at_end(v, at + w.size())) return true;
  }
  return false;
}

// Tries the alternatives of the float pattern in turn. A number needs a '.' somewhere, so "1e+5"
// is no float, and neither ".nan" nor a number starting with '.' may carry a sign here.
bool matches_float(std::string_view v) {
  const bool sign = !v.empty() && (v[0] == '-' || v[0] == '+');
  const std::size_t s = sign ? 1 : 0;
  if (!sign && one_of(v, 0, {".nan", ".NaN", ".NAN"})) return true;
  if (one_of(v, s, {".inf", ".Inf", ".INF"})) return true;
  if (s < v.size() && is_digit(v[s])) {
    const std::size_t j = skip_set(v, s + 1, digit_or_underscore);
    // [0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    if (j < v.size() && v[j] == '.' && exponent_then_end(v, skip_set(v, j + 1, digit_or_underscore))) return true;
    // [0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    const std::size_t g = sexagesimal_groups(v, j);
    // The base-60 form needs the '.' after its last group: "1:30.5" matches, while "1:30" is left
    // for matches_int.
    return g != std::string_view::npos && g < v.size() && v[g] == '.' && at_end(v, skip_set(v, g + 1, digit_or_underscore));
  }
  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?  (no sign)
  if (!sign && v.size() > 1 && v[0] == '.' && is_digit(v[1])) return exponent_then_end(v, skip_set(v, 2, digit_or_underscore));
  return false;
}

// Accepts binary, octal, hexadecimal, decimal and base-60 forms after an optional sign. A leading
// 0 means octal, so "017" matches but "08" matches nothing and resolves to a string.
bool matches_int(std::string_view v) {
  const std::size_t s = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (s >= v.size() || !is_digit(v[s])) return false;
  const auto run_to_end = [&v](std::size_t from, bool (*in)(char)) {
    const std::size_t j = skip_set(v, from, in);
    // The j > from test demands at least one character after the prefix, so a bare "0x" is
    // refused.
    return j > from && at_end(v, j);
  };
  if (v.substr(s, 2) == "0b" && run_to_end(s + 2, binary_or_underscore)) return true;
  // The second test is for a lone "0", which has nothing after it for run_to_end to count.
  if (v[s] == '0' && (run_to_end(s + 1, octal_or_underscore) || at_end(v, s + 1))) return true;
  if (v.substr(s, 2) == "0x" && run_to_end(s + 2, hex_or_underscore)) return true;
  if (v[s] >= '1' && v[s] <= '9') {
    const std::size_t j = skip_set(v, s + 1, digit_or_underscore);
    if (at_end(v, j)) return true;
    // Base 60 needs a first digit from 1 to 9, so "1:30" is an integer and "0:30" is not.
    const std::size_t g = sexagesimal_groups(v, j);
    return g != std::string_view::npos && at_end(v, g);
  }
  return false;
}

// [0-9][0-9]? followed by a character the digits cannot be: the end of the run, or npos.
std::size_t one_or_two_digits(std::string_view v, std::size_t i) {
  const std::size_t e = digit_run(v, i);
  // A run of three or more digits is refused as a whole instead of being cut after two, so "123"
  // gives npos.
  return e > i && e - i <= 2 ? e : std::string_view::npos;
}

// The views point into the text given to the matcher, which must outlive them. A matcher that
// fails may leave some fields filled, so the parts mean something only after success.
struct TimestampParts {
  std::string_view year, month, day, hour, minute, second, fraction;
  bool has_time = false;
  bool has_fraction = false;
  char tz = 0;  // 0, 'Z', '+' or '-'
  std::string_view tz_hour, tz_minute;
};

// (?:[Tt]|[ \t]+)H?H:MM:SS(?:\.F*)?(?:[ \t]*(?:Z|[-+]H?H(?::MM)?))?$ from i.
bool match_time(std::string_view v, std::size_t i, TimestampParts& t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (i < v.size() && (v[i] == 'T' || v[i] == 't')) {
    ++i;
  } else {
    std::size_t j = i;
    while (j < v.size() && blank(v[j])) ++j;
    // Without a 'T' or 't', at least one blank must separate the date from the time.
    if (j == i) return false;
    i = j;
  }
  const std::size_t h = one_or_two_digits(v, i);
  if (h == std::string_view::npos || h >= v.size() || v[h] != ':') return false;
  t.hour = v.substr(i, h - i);
  // Comparing the end of the run with an exact position demands two digits, no more and no fewer.
  // The size test before v[h + 3] also keeps the start of the second run within the text.
  if (digit_run(v, h + 1) != h + 3 || h + 3 >= v.size() || v[h + 3] != ':' || digit_run(v, h + 4) != h + 6) return false;
  t.minute = v.substr(h + 1, 2);
  t.second = v.substr(h + 4, 2);
  i = h + 6;
  if (i < v.size() && v[i] == '.') {
    const std::size_t f = digit_run(v, i + 1);
    // The digits after the '.' may be absent: "12:00:00." sets has_fraction with an empty
    // fraction, which construct_timestamp reads as zero.
    t.has_fraction = true;
    t.fraction = v.substr(i + 1, f - i - 1);
    i = f;
  }
  t.has_time = true;
  // The end is tested before blanks are skipped because they belong to the zone part. Trailing
  // blanks with no zone behind them therefore fail to match.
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
  // The year has exactly four digits. What follows the day is not examined here; both callers have
  // to check it themselves.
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
  // "2001-1-2" alone stays a string, but the same date followed by a time is a timestamp.
  // parse_timestamp is looser and takes the short form when the tag was given explicitly.
  if (t.month.size() == 2 && t.day.size() == 2 && at_end(v, d)) return true;
  return match_time(v, d, t);
}

// SafeConstructor.timestamp_regexp: the time part is optional.
std::optional<TimestampParts> parse_timestamp(std::string_view v) {
  TimestampParts t;
  const std::size_t d = match_date(v, t);
  if (d == std::string_view::npos) return std::nullopt;
  if (at_end(v, d) || match_time(v, d, t)) return t;
  return std::nullopt;
}

// Expects ASCII digits and does not check for overflow. The longest input passed in this code is
// the six digits of a fraction; an empty one gives 0.
int to_int(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be in 1..12, as it indexes the table; construct_timestamp checks it before
// calling. February has 29 days in 2000 and 28 in 1900.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The value of such a result keeps its default, which is also what a null scalar yields, so
// callers must look at failure first.
ScalarResult failure(std::string message, std::optional<std::string> context = std::nullopt) {
  ScalarResult r;
  r.failure = ConstructFailure{std::move(message), std::move(context)};
  return r;
}

// The pattern checks the shape only, so "2001-02-30" gets this far and is refused by the range
// checks. The month check has to precede the day check, which uses the month to look up the
// length.
ScalarResult construct_timestamp(std::string_view value) {
  const auto parts = parse_timestamp(value);
  if (!parts) return failure("cannot read " + repr_for_message(value) + " as a timestamp");
  const TimestampParts& t = *parts;
  const int year = to_int(t.year), month = to_int(t.month), day = to_int(t.day);
  if (year < 1) return failure("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) return failure("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) return failure("day is out of range for month");
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  if (!t.has_time) {
    ScalarResult r;
    r.value = Value::opaque("date", date);
    return r;
  }
  const int hour = to_int(t.hour), minute = to_int(t.minute), second = to_int(t.second);
  if (hour > 23) return failure("hour must be in 0..23");
  if (minute > 59) return failure("minute must be in 0..59");
  if (second > 59) return failure("second must be in 0..59");
  int micro = 0;
  if (t.has_fraction && !t.fraction.empty()) {
    // Digits past the sixth are cut, not rounded, and short fractions are padded on the right:
    // ".5" becomes 500000 and ".1234567" becomes 123456.
    std::string f(t.fraction.substr(0, 6));
    f.resize(6, '0');
    micro = to_int(f);
  }
  std::string text = std::string(date) + " " + two(hour) + ":" + two(minute) + ":" + two(second);
  // A zero fraction is left out, as str(datetime) does, so "12:00:00.0" and "12:00:00" give the
  // same text. When present it has six digits, which datetime_fields counts on.
  if (micro != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", micro);
    text += buf;
  }
  if (t.tz == '+' || t.tz == '-') {
    // The minutes of the zone are not limited to 59 but carried into the hours: "+1:90" is 150
    // minutes and is written "+02:30".
    const int offset = to_int(t.tz_hour) * 60 + (t.tz_minute.empty() ? 0 : to_int(t.tz_minute));
    if (offset >= 24 * 60) {
      return failure("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
    }
    // A zero offset is written with '+' even when the source had '-', giving one spelling for UTC.
    text += (t.tz == '-' && offset != 0 ? "-" : "+") + two(offset / 60) + ":" + two(offset % 60);
  } else if (t.tz == 'Z') {
    text += "+00:00";
  }
  ScalarResult r;
  r.value = Value::opaque("datetime", std::move(text));
  return r;
}

// binascii.a2b_base64 in its default, non-strict mode (what base64.decodebytes calls).
ScalarResult construct_binary(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return failure("failed to convert base64 data into ascii: 'ascii' codec can't encode characters");
    }
  }
  std::string out;
  int quad = 0, pads = 0;
  unsigned left = 0;
  bool done = false;  // a complete pad sequence ends the data
  for (const char ch : value) {
    if (ch == '=') {
      // The pad counter grows only once two data characters of a group are present, since fewer
      // cannot make a byte; an earlier '=' is ignored. Anything after the completing pad is not
      // read.
      if (quad >= 2 && quad + ++pads >= 4) {
        done = true;
        break;
      }
      continue;
    }
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    if (ch == '+') v = 62;
    if (ch == '/') v = 63;
    if (v < 0) continue;  // any other character is skipped
    // A data character cancels pads seen before it, so a lone '=' in the middle of a group does
    // not count towards a later ending.
    pads = 0;
    const auto u = static_cast<unsigned>(v);
    switch (quad) {
      case 0: quad = 1; left = u; break;
      case 1: quad = 2; out.push_back(static_cast<char>((left << 2) | (u >> 4))); left = u & 0x0F; break;
      case 2: quad = 3; out.push_back(static_cast<char>((left << 4) | (u >> 2))); left = u & 0x03; break;
      default: quad = 0; out.push_back(static_cast<char>((left << 6) | u)); left = 0; break;
    }
  }
  if (!done && quad == 1) {
    // With one character left over, the finished groups have written three bytes for four
    // characters, so the count can be worked back: 3 bytes give 3 / 3 * 4 + 1 = 5 characters.
    return failure("failed to decode base64 data: Invalid base64-encoded string: number of data characters (" +
                   std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  if (!done && quad != 0) return failure("failed to decode base64 data: Incorrect padding");
  ScalarResult r;
  r.value = Value::opaque("bytes", python_bytes_repr(out));
  return r;
}

// Changes ASCII letters only and leaves the bytes of longer UTF-8 characters as they are,
// independent of the locale.
std::string lowered_ascii(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string without_underscores(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Splits at ':' as str.split does.
std::vector<std::string_view> split_colons(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop includes i == v.size() so that the last part is pushed too, even an empty one: "1:"
  // gives "1" and "". The parts are views into v, which must stay alive and unchanged.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == ':') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Strips underscores and one sign, then picks the base from the prefix. A leading 0 is tested
// before the ':', so such a text is read as octal and never as base 60. The result is a decimal
// string throughout, so its size has no limit from a machine type.
ScalarResult construct_int(std::string_view raw) {
  std::string value = without_underscores(raw);
  int sign = 1;
  if (value.empty()) return failure("cannot read an empty text as an integer (string index out of range)");
  if (value[0] == '-') sign = -1;
  if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
  std::optional<std::string> magnitude;
  int base = 10;
  // A view into value, like the parts made by split_colons below, so value must not be modified
  // from here on.
  std::string_view digits = value;
  if (value == "0") {
    magnitude = "0";
  } else if (value.rfind("0b", 0) == 0) {
    base = 2;
    digits.remove_prefix(2);
  } else if (value.rfind("0x", 0) == 0) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!value.empty() && value[0] == '0') {
    // The sign may have been the whole text, so value can be empty again. It then reaches
    // python_int, which refuses it.
    base = 8;
  } else if (value.find(':') != std::string::npos) {
    if (std::count(value.begin(), value.end(), ':') >= 1000) {
      // PyYAML 6.0.5 caps the places to bound the work.
      return failure("exceeded maximum (1000) places", "while constructing a sexagesimal int");
    }
    BigNat sum(0);
    BigNat place(1);
    const auto parts = split_colons(value);
    // Goes from the last group to the first, with place growing by a factor of 60: "1:30" adds 30
    // * 1, then 1 * 60, and gives 90.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const auto part = python_int(*it, 10);
      if (!part) return failure("invalid literal for int() with base 10: " + repr_for_message(*it));
      const bool negative = !part->empty() && (*part)[0] == '-';
      if (negative) {
        // A negative group (an explicit tag lets "1:-5" through) is rare enough to go the long way:
        // Python's arithmetic is exact, and so is this one only for non-negative groups.
        return failure("cannot read " + repr_for_message(raw) + " as a sexagesimal integer: a group is negative");
      }
      BigNat term(0);
      // The group is a plain decimal string at this point, because python_int has dropped any sign
      // and leading zeros, so c - '0' is a valid digit.
      for (const char c : *part) term.mul_add(10, static_cast<std::uint32_t>(c - '0'));
      term.mul(place);
      sum.add(term);
      place.mul_add(60, 0);
    }
    magnitude = sum.decimal();
  }
  ScalarResult r;
  if (!magnitude) {
    const auto parsed = python_int(digits, base);
    if (!parsed) {
      return failure("invalid literal for int() with base " + std::to_string(base) + ": " + repr_for_message(digits));
    }
    magnitude = *parsed;
  }
  // sign * int(...): the parsed text may carry its own sign (an explicit tag lets "--5" through).
  std::string m = *magnitude;
  bool negative = false;
  if (!m.empty() && m[0] == '-') {
    negative = true;
    m.erase(0, 1);
  }
  // Combines both signs: for "--5" the first '-' sets sign to -1, python_int returns "-5", and the
  // two cancel to give 5.
  if (sign < 0) negative = !negative;
  r.value = Value::integer_from_decimal(signed_decimal(negative, m));
  return r;
}

double pow60(std::size_t k) {
  // 60^k as Python's int-to-float conversion gives it: correctly rounded.
  BigNat p(1);
  for (std::size_t i = 0; i < k; ++i) p.mul_add(60, 0);
  const std::string d = p.decimal();
  double out = 0;
  std::from_chars(d.data(), d.data() + d.size(), out);
  return out;
}

ScalarResult construct_float(std::string_view raw) {
  std::string value = lowered_ascii(without_underscores(raw));
  if (value.empty()) return failure("cannot read an empty text as a real number (string index out of range)");
  double sign = 1.0;
  if (value[0] == '-') sign = -1.0;
  if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
  ScalarResult r;
  if (value == ".inf") {
    r.value = Value::real(sign * HUGE_VAL);
    return r;
  }
  if (value == ".nan") {
    // NaN ignores the sign that was read, unlike ".inf" above.
    r.value = Value::real(std::nan(""));
    return r;
  }
  if (value.find(':') != std::string::npos) {
    const auto parts = split_colons(value);
    double sum = 0.0;
    std::size_t k = 0;
    // k is the distance from the last group, so "1:30.5" gives 30.5 * 1 + 1 * 60 = 90.5. The sign
    // is applied to the finished sum, which makes it cover all the groups.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it, ++k) {
      const auto part = python_float(*it);
      if (!part) return failure("could not convert string to float: " + repr_for_message(*it));
      sum += *part * pow60(k);
    }
    r.value = Value::real(sign * sum);
    return r;
  }
  const auto parsed = python_float(value);
  if (!parsed) return failure("could not convert string to float: " + repr_for_message(value));
  r.value = Value::real(sign * *parsed);
  return r;
}

}  // namespace

Tag tag_from_name(std::string_view name) noexcept {
  if (name.substr(0, kTagPrefix.size()) != kTagPrefix) return Tag::Other;
  // Reached only when the prefix matched, so name is long enough and substr cannot throw, as
  // noexcept requires.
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
  // Indexed by the numeric value of the tag, so the names must stay in the order of the
  // enumerators. A value past the end gives "?" instead of a name.
  static constexpr std::string_view names[] = {"null", "bool", "int", "float", "binary", "timestamp", "str", "seq",
                                               "map",  "omap", "pairs", "set", "merge",  "value"};
  const auto i = static_cast<std::size_t>(tag);
  return i < std::size(names) ? std::string(kTagPrefix) + std::string(names[i]) : std::string("?");
}

// These are the tags construct_scalar has a case for; a new scalar type has to be added in both
// places.
bool is_scalar_tag(Tag tag) noexcept {
  return tag == Tag::Null || tag == Tag::Bool || tag == Tag::Int || tag == Tag::Float || tag == Tag::Binary ||
         tag == Tag::Timestamp || tag == Tag::Str;
}

// Decides from the first character which matchers are worth running; a text that none of them
// accepts is a string. The empty check must come first because v[0] is read next, and the matchers
// must keep their positions within v, since an exception could not leave this function.
Tag resolve_plain(std::string_view v) noexcept {
  if (v.empty()) return Tag::Null;
  // Resolvers are tried in the order they were added, per first character.
  switch (v[0]) {
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      return matches_bool(v) ? Tag::Bool : Tag::Str;
    case 'n': case 'N':
      if (matches_bool(v)) return Tag::Bool;
      return matches_null(v) ? Tag::Null : Tag::Str;
    case '~': return matches_null(v) ? Tag::Null : Tag::Str;
    case '<': return (v == "<<" || v == "<<\n") ? Tag::Merge : Tag::Str;
    case '=': return (v == "=" || v == "=\n") ? Tag::Value : Tag::Str;
    case '.': return matches_float(v) ? Tag::Float : Tag::Str;
    case '-': case '+':
      if (matches_float(v)) return Tag::Float;
      return matches_int(v) ? Tag::Int : Tag::Str;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      if (matches_float(v)) return Tag::Float;
      if (matches_int(v)) return Tag::Int;
      return matches_timestamp(v) ? Tag::Timestamp : Tag::Str;
    default: return Tag::Str;
  }
}

ScalarResult construct_scalar(Tag tag, std::string_view value) {
  ScalarResult r;
  switch (tag) {
    // A null takes the default result and ignores the text.
    case Tag::Null: return r;
    case Tag::Str: r.value = Value::text(std::string(value)); return r;
    case Tag::Bool: {
      // Case is folded here but not in matches_bool, so an explicit tag accepts "yEs", which the
      // resolver would leave as a string.
      const std::string lower = lowered_ascii(value);
      if (lower == "yes" || lower == "true" || lower == "on") {
        r.value = Value::boolean(true);
      } else if (lower == "no" || lower == "false" || lower == "off") {
        r.value = Value::boolean(false);
      } else {
        return failure("cannot read " + repr_for_message(value) + " as a boolean (KeyError: " + repr_for_message(lower) + ")");
      }
      return r;
    }
    case Tag::Int: return construct_int(value);
    case Tag::Float: return construct_float(value);
    case Tag::Timestamp: return construct_timestamp(value);
    case Tag::Binary: return construct_binary(value);
    default: return failure("could not determine a constructor for the tag " + repr_for_message(tag_name(tag)));
  }
}

// Returns a decimal string without leading zeros, with '-' only on nonzero numbers; construct_int
// relies on that form. No value means Python's int() would reject the text.
std::optional<std::string> python_int(std::string_view s, int base) {
  const auto text = python_number_text(s);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  bool after_prefix = false;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are treated alike. The prefix must
    // belong to the requested base.
    const char p = static_cast<char>(t[1] | 0x20);
    if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) {
      t.remove_prefix(2);
      after_prefix = true;
    }
  }
  // Digits with single underscores between them (and after a base prefix).
  std::string digits;
  bool previous_underscore = after_prefix;
  bool allow_leading_underscore = after_prefix;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // Before the first digit, one underscore is allowed and only after a prefix; later ones must
      // follow a digit. So "0x_1F" and "1_000" pass, while "_1" and "1__0" do not.
      if (digits.empty() ? !allow_leading_underscore : previous_underscore) return std::nullopt;
      if (previous_underscore && !digits.empty()) return std::nullopt;
      previous_underscore = true;
      allow_leading_underscore = false;
      continue;
    }
    if (digit_in(t[i], base) < 0) return std::nullopt;
    digits.push_back(t[i]);
    previous_underscore = false;
    allow_leading_underscore = false;
  }
  // Rejects an empty number, a bare prefix and a trailing underscore such as "1_".
  if (digits.empty() || previous_underscore) return std::nullopt;
  std::string magnitude;
  if (base == 10) {
    // Base 10 digits are already the answer, so dropping the zeros avoids the big-integer work:
    // "007" gives "7" and "000" gives "0". Other bases are accumulated, "1F" as 1 * 16 + 15 = 31.
    const std::size_t nz = digits.find_first_not_of('0');
    magnitude = nz == std::string::npos ? "0" : digits.substr(nz);
  } else {
    BigNat n(0);
    for (const char c : digits) n.mul_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(digit_in(c, base)));
    magnitude = n.decimal();
  }
  return signed_decimal(negative, magnitude);
}

// Checks the text against Python's grammar while copying it to clean without underscores, then
// lets std::from_chars do the correctly rounded conversion. The sign is taken off first, because
// from_chars does not accept a leading '+'.
std::optional<double> python_float(std::string_view s) {
  const auto text = python_number_text(s);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const std::string lower = lowered_ascii(t);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return negative ? -std::nan("") : std::nan("");
  // digits [. digits] | . digits, then [e [sign] digits], with single underscores between digits.
  std::string clean;
  std::size_t i = 0;
  // Hides the namespace-level digit_run inside this function. It advances the shared i, appends to
  // clean, and reports through its argument whether a digit was seen.
  const auto digit_run = [&](bool& any) {
    bool previous_digit = false;
    while (i < t.size()) {
      if (is_digit(t[i])) {
        clean.push_back(t[i]);
        any = true;
        previous_digit = true;
        ++i;
      } else if (t[i] == '_' && previous_digit && i + 1 < t.size() && is_digit(t[i + 1])) {
        ++i;
        previous_digit = false;
      } else {
        break;
      }
    }
  };
  bool int_digits = false, frac_digits = false;
  digit_run(int_digits);
  if (i < t.size() && t[i] == '.') {
    clean.push_back('.');
    ++i;
    digit_run(frac_digits);
  }
  // One side of the '.' may be empty, so "5." and ".5" are valid, but a lone "." is not.
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
    bool exp_digits = false;
    digit_run(exp_digits);
    if (!exp_digits) return std::nullopt;
  }
  // Whatever the grammar did not consume makes the text invalid, for example "1.5x" or "1 2".
  if (i != t.size()) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow or underflow; Python rounds to inf or 0.
    const std::size_t e = clean.find('e');
    const bool tiny = e != std::string::npos && clean.find('-', e) != std::string::npos;
    out = tiny ? 0.0 : HUGE_VAL;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

std::string python_bytes_repr(std::string_view bytes) {
  bool single = false, dbl = false;
  for (const char c : bytes) {
    single = single || c == '\'';
    dbl = dbl || c == '"';
  }
  // Follows Python's choice of quotes: double ones only when the data holds a single quote and no
  // double quote. With both present, single quotes enclose the text and the inner ones are
  // escaped.
  const char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  char buf[8];
  for (const char ch : bytes) {
    // The unsigned type matters where char is signed: a byte of 0x80 or more would otherwise be
    // negative, fail the range test for what it is, and print with extra hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

namespace {

// Fields of a str(datetime) text "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]".
struct DateTimeFields {
  int year, month, day, hour, minute, second, micro;
  bool aware;
  int offset_minutes;
};

// Reads fixed columns without checking them, so the text must have the layout construct_timestamp
// writes. "2001-12-14 21:59:43.100000-05:00" gives micro 100000 and an offset of -300 minutes.
DateTimeFields datetime_fields(std::string_view t) {
  // The braces zero the fields, so a text without a fraction or a zone leaves micro at 0 and aware
  // false.
  DateTimeFields f{};
  f.year = to_int(t.substr(0, 4));
  f.month = to_int(t.substr(5, 2));
  f.day = to_int(t.substr(8, 2));
  f.hour = to_int(t.substr(11, 2));
  f.minute = to_int(t.substr(14, 2));
  f.second = to_int(t.substr(17, 2));
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    f.micro = to_int(t.substr(20, 6));
    i = 26;
  }
  if (i < t.size()) {
    f.aware = true;
    f.offset_minutes = (to_int(t.substr(i + 1, 2)) * 60 + to_int(t.substr(i + 4, 2))) * (t[i] == '-' ? -1 : 1);
  }
  return f;
}

// Days from 0001-01-01 (proleptic Gregorian), as datetime.toordinal() - 1.
long days_from_civil(int y, int m, int d) {
  long days = 0;
  const int py = y - 1;
  // Days in the full years before y, with leap days added by the 4, 100 and 400 rules. For 2001
  // that is 730000 + 500 - 20 + 5 = 730485.
  days = 365L * py + py / 4 - py / 100 + py / 400;
  for (int k = 1; k < m; ++k) days += days_in_month(y, k);
  return days + d - 1;
}

}  // namespace

// Opaque values are rebuilt from their stored text; bytes already hold their repr, since
// construct_binary stored it that way. Opaque types not named below return the text unchanged.
std::string python_repr(const Value& v) {
  if (v.kind() == Kind::Text) return python_text_repr(v.as_text());
  if (v.kind() != Kind::Opaque) return repr(v);
  const std::string& type = v.opaque_type();
  const std::string& t = v.opaque_text();
  if (type == "bytes") return t;
  if (type == "date") {
    // Going through to_int drops the zero padding, so "2001-01-02" prints as datetime.date(2001,
    // 1, 2).
    return "datetime.date(" + std::to_string(to_int(t.substr(0, 4))) + ", " + std::to_string(to_int(t.substr(5, 2))) + ", " +
           std::to_string(to_int(t.substr(8, 2))) + ")";
  }
  if (type == "datetime") {
    const DateTimeFields f = datetime_fields(t);
    std::vector<int> fields = {f.year, f.month, f.day, f.hour, f.minute, f.second, f.micro};
    if (fields.back() == 0) fields.pop_back();
    // Seconds are dropped only when zero and the microseconds went first; a nonzero fraction stays
    // last and blocks both removals. So 21:59:00 prints as "21, 59", and the minutes remain even
    // when zero.
    if (fields.back() == 0) fields.pop_back();
    std::string out = "datetime.datetime(";
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + std::to_string(fields[i]);
    if (f.aware) {
      if (f.offset_minutes == 0) {
        out += ", tzinfo=datetime.timezone.utc";
      } else {
        // timedelta keeps days (possibly negative) and 0 <= seconds < 86400.
        long seconds = f.offset_minutes * 60L;
        // An offset of -05:00 is -18000 seconds, which becomes days=-1 and seconds=68400, the form
        // in which Python prints a negative timedelta.
        long days = seconds >= 0 ? 0 : -1;
        seconds -= days * 86400;
        out += ", tzinfo=datetime.timezone(datetime.timedelta(";
        if (days != 0) out += "days=" + std::to_string(days) + ", ";
        out += "seconds=" + std::to_string(seconds) + "))";
      }
    }
    return out + ")";
  }
  return t;
}

// Builds a string that is the same for keys Python considers equal. Booleans, integers and
// integral floats share the prefix "n:", since True, 1 and 1.0 are one dictionary key in Python.
// An empty result means that no identity is given for this key.
std::string python_key_identity(const Value& key) {
  switch (key.tag()) {
    case Value::Tag::Bool: return key.bool_unchecked() ? "n:1" : "n:0";
    case Value::Tag::Int64: return "n:" + std::to_string(key.small_int_unchecked());
    case Value::Tag::BigInt: return "n:" + key.big_int_unchecked();
    case Value::Tag::Real: {
      const double r = key.real_unchecked();
      if (std::isnan(r)) return {};  // the tree's mapping takes every NaN key as one, as the host's conversion does
      // An integral float needs its exact digits to meet the equal integer, however large: 1e20
      // must give the same text as the integer 100000000000000000000.
      if (std::isfinite(r) && r == std::floor(r)) return "n:" + exact_decimal(r);
      return "r:" + python_float_repr(r);
    }
    case Value::Tag::Opaque: {
      if (key.opaque_type() != "datetime") return {};
      const DateTimeFields f = datetime_fields(key.opaque_text());
      // Naive and aware datetimes never compare equal in Python, so they get different prefixes.
      if (!f.aware) return "dt:naive:" + key.opaque_text();
      // Subtracting the offset moves the time to UTC, so 12:00+01:00 and 11:00+00:00 on one day
      // get the same key. Offsets are whole minutes, so seconds and microseconds can be appended
      // unchanged.
      const long minutes = (days_from_civil(f.year, f.month, f.day) * 24 + f.hour) * 60 + f.minute - f.offset_minutes;
      char buf[64];
      std::snprintf(buf, sizeof buf, "dt:utc:%ld:%02d.%06d", minutes, f.second, f.micro);
      return buf;
    }
    default: return {};
  }
}

}  // namespace photonyx::yaml::detail
