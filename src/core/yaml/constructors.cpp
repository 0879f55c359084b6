#include "core/yaml/constructors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "core/common/repr.hpp"
#include "core/yaml/python_numbers.hpp"
#include "core/yaml/python_objects.hpp"

namespace photonyx::yaml::detail {

namespace {

int to_int(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

ScalarResult failure(std::string message, std::optional<std::string> context = std::nullopt) {
  ScalarResult r;
  r.failure = ConstructFailure{std::move(message), std::move(context)};
  return r;
}

ScalarResult construct_timestamp(std::string_view value) {
  const auto parts = parse_timestamp(value);
  if (!parts) return failure("cannot read " + python_text_repr(value) + " as a timestamp");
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
    std::string f(t.fraction.substr(0, 6));
    f.resize(6, '0');
    micro = to_int(f);
  }
  std::string text = std::string(date) + " " + two(hour) + ":" + two(minute) + ":" + two(second);
  if (micro != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", micro);
    text += buf;
  }
  if (t.tz == '+' || t.tz == '-') {
    const int offset = to_int(t.tz_hour) * 60 + (t.tz_minute.empty() ? 0 : to_int(t.tz_minute));
    if (offset >= 24 * 60) {
      return failure("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
    }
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
    pads = 0;
    const auto u = static_cast<unsigned>(v);
    switch (quad) {
      case 0:
        quad = 1;
        left = u;
        break;
      case 1:
        quad = 2;
        out.push_back(static_cast<char>((left << 2) | (u >> 4)));
        left = u & 0x0F;
        break;
      case 2:
        quad = 3;
        out.push_back(static_cast<char>((left << 4) | (u >> 2)));
        left = u & 0x03;
        break;
      default:
        quad = 0;
        out.push_back(static_cast<char>((left << 6) | u));
        left = 0;
        break;
    }
  }
  if (!done && quad == 1) {
    return failure("failed to decode base64 data: Invalid base64-encoded string: number of data characters (" +
                   std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  if (!done && quad != 0) return failure("failed to decode base64 data: Incorrect padding");
  ScalarResult r;
  r.value = Value::opaque("bytes", python_bytes_repr(out));
  return r;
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
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == ':') {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A plain decimal integer that fits in 64 bits ("0", "-12", "+7"), as int() reads it; nothing for
// any other text, which goes the general way.
std::optional<std::int64_t> plain_integer(std::string_view raw) {
  std::string_view digits = raw;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // A leading 0 makes an octal number (or the 0 itself), and 18 digits always fit.
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return raw[0] == '-' ? -v : v;
}

ScalarResult construct_int(std::string_view raw) {
  if (const std::optional<std::int64_t> plain = plain_integer(raw)) {
    ScalarResult r;
    r.value = Value::integer(*plain);
    return r;
  }
  std::string value = without_underscores(raw);
  int sign = 1;
  if (value.empty()) return failure("cannot read an empty text as an integer (string index out of range)");
  if (value[0] == '-') sign = -1;
  if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
  std::optional<std::string> magnitude;
  int base = 10;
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
    base = 8;
  } else if (value.find(':') != std::string::npos) {
    if (std::count(value.begin(), value.end(), ':') >= 1000) {
      // PyYAML 6.0.5 caps the places to bound the work.
      return failure("exceeded maximum (1000) places", "while constructing a sexagesimal int");
    }
    // Horner's rule from the most significant group: each step multiplies by 60 once, so the cost
    // grows with the digits, not with the places times the digits.
    BigNat sum(0);
    for (const std::string_view group : split_colons(value)) {
      const PythonInt part = python_int(group, 10);
      if (!part.decimal) return failure(part.error);
      if ((*part.decimal)[0] == '-') {
        // A negative group (an explicit tag lets "1:-5" through) is rare enough to go the long way:
        // Python's arithmetic is exact, and so is this one only for non-negative groups.
        return failure("cannot read " + python_text_repr(raw) + " as a sexagesimal integer: a group is negative");
      }
      sum.mul_add(60, 0);
      sum.add(BigNat::from_decimal(*part.decimal));
    }
    magnitude = sum.decimal();
  }
  ScalarResult r;
  if (!magnitude) {
    PythonInt parsed = python_int(digits, base);
    if (!parsed.decimal) return failure(std::move(parsed.error));
    magnitude = std::move(parsed.decimal);
  }
  // sign * int(...): the parsed text may carry its own sign (an explicit tag lets "--5" through).
  std::string m = *magnitude;
  bool negative = false;
  if (!m.empty() && m[0] == '-') {
    negative = true;
    m.erase(0, 1);
  }
  if (sign < 0) negative = !negative;
  r.value = Value::integer_from_decimal(signed_decimal(negative, m));
  return r;
}

// float(60**k) for k < kMaxRealPlaces, as Python's int-to-float conversion gives it: correctly
// rounded. Made once: each power is a decimal text of up to 308 digits.
double pow60(std::size_t k) {
  static const std::array<double, kMaxRealPlaces> powers = [] {
    std::array<double, kMaxRealPlaces> out{};
    BigNat p(1);
    for (std::size_t i = 0; i < out.size(); ++i, p.mul_add(60, 0)) {
      const std::string d = p.decimal();
      std::from_chars(d.data(), d.data() + d.size(), out[i]);
    }
    return out;
  }();
  return powers[k];
}

// Most reals of a netlist are plain decimals ("40.0", "-1.5e-3"): read without the copies the
// general path makes. What this declines (underscores, letters but e, a text from_chars does not
// read to its end or cannot hold) goes the general way.
std::optional<double> plain_real(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  for (const char c : raw) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  // PyYAML drops one sign and calls float() on the rest, which may hold a sign of its own.
  double sign = 1.0;
  if (raw[0] == '-' || raw[0] == '+') {
    if (raw[0] == '-') sign = -1.0;
    raw.remove_prefix(1);
  }
  if (raw.empty() || raw[0] == '+') return std::nullopt;  // from_chars takes no '+'
  double out = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return std::nullopt;
  return sign * out;
}

ScalarResult construct_float(std::string_view raw) {
  if (const std::optional<double> plain = plain_real(raw)) {
    ScalarResult r;
    r.value = Value::real(*plain);
    return r;
  }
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
    r.value = Value::real(std::nan(""));
    return r;
  }
  if (value.find(':') != std::string::npos) {
    // Python converts every group before it sums them, so a bad group is reported before an
    // overflow; the sum then goes from the last group, times 60**k for the k-th from the right.
    const auto parts = split_colons(value);
    std::vector<double> groups;
    groups.reserve(parts.size());
    for (const std::string_view part : parts) {
      const auto parsed = python_float(part);
      if (!parsed) return failure("could not convert string to float: " + python_text_repr(part));
      groups.push_back(*parsed);
    }
    if (groups.size() > kMaxRealPlaces) {
      ScalarResult over = failure("int too large to convert to float: the sexagesimal number " +
                                  repr(Value::text(std::string(raw)), 60) + " has " + std::to_string(groups.size()) +
                                  " places, and a real number holds at most " + std::to_string(kMaxRealPlaces));
      over.failure->overflow = true;
      return over;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < groups.size(); ++k) sum += groups[groups.size() - 1 - k] * pow60(k);
    r.value = Value::real(sign * sum);
    return r;
  }
  const auto parsed = python_float(value);
  if (!parsed) return failure("could not convert string to float: " + python_text_repr(value));
  r.value = Value::real(sign * *parsed);
  return r;
}

}  // namespace

ScalarResult construct_scalar(Tag tag, std::string_view value) {
  ScalarResult r;
  switch (tag) {
    case Tag::Null: return r;
    case Tag::Str: r.value = Value::text(std::string(value)); return r;
    case Tag::Bool: {
      const std::string lower = lowered_ascii(value);
      if (lower == "yes" || lower == "true" || lower == "on") {
        r.value = Value::boolean(true);
      } else if (lower == "no" || lower == "false" || lower == "off") {
        r.value = Value::boolean(false);
      } else {
        return failure("cannot read " + python_text_repr(value) +
                       " as a boolean (KeyError: " + python_text_repr(lower) + ")");
      }
      return r;
    }
    case Tag::Int: return construct_int(value);
    case Tag::Float: return construct_float(value);
    case Tag::Timestamp: return construct_timestamp(value);
    case Tag::Binary: return construct_binary(value);
    default: return failure("could not determine a constructor for the tag " + python_text_repr(tag_name(tag)));
  }
}

DateTimeFields datetime_fields(std::string_view t) {
  DateTimeFields f{};
  f.year = to_int(t.substr(0, 4));
  f.month = to_int(t.substr(5, 2));
  f.day = to_int(t.substr(8, 2));
  if (t.size() <= 10) return f;  // a date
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

long days_from_civil(int y, int m, int d) noexcept {
  long days = 0;
  const int py = y - 1;
  days = 365L * py + py / 4 - py / 100 + py / 400;
  for (int k = 1; k < m; ++k) days += days_in_month(y, k);
  return days + d - 1;
}

}  // namespace photonyx::yaml::detail
