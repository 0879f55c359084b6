/*
 * Renders tree scalars as the Python expressions repr() would print, and builds strings that are
 * equal for keys a Python dict merges. Dates and timestamps are held as text, so both jobs first
 * split that text with datetime_fields and work on the numbers. The functions share no state and
 * can be called in any order. An empty identity means that the key has no special form and the
 * tree's own equality decides.
 */
#include "core/yaml/python_objects.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/common/repr.hpp"
#include "core/yaml/constructors.hpp"
#include "core/yaml/python_numbers.hpp"

namespace photonyx::yaml::detail {

std::string python_bytes_repr(std::string_view bytes) {
  bool single = false, dbl = false;
  for (const char c : bytes) {
    single = single || c == '\'';
    dbl = dbl || c == '"';
  }
  // Double quotes are used only when the bytes hold a ' and no ". With both present the quote
  // stays ' and each ' inside is escaped below.
  const char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  char buf[8];
  for (const char ch : bytes) {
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

std::string python_repr(const Value& v) {
  if (v.kind() == Kind::Text) return python_text_repr(v.as_text());
  if (v.kind() != Kind::Opaque) return repr(v);
  const std::string& type = v.opaque_type();
  const std::string& t = v.opaque_text();
  // The text of a bytes value is already its repr, so quoting it again would escape it twice.
  if (type == "bytes") return t;
  if (type == "date") {
    const DateTimeFields f = datetime_fields(t);
    return "datetime.date(" + std::to_string(f.year) + ", " + std::to_string(f.month) + ", " + std::to_string(f.day) +
           ")";
  }
  if (type == "datetime") {
    const DateTimeFields f = datetime_fields(t);
    std::vector<int> fields = {f.year, f.month, f.day, f.hour, f.minute, f.second, f.micro};
    // Microseconds go first, and seconds only if microseconds went: 21:59:00 shows 21, 59, while
    // 21:59:00.5 keeps the 0 before 500000. The minute stays even when zero.
    if (fields.back() == 0) fields.pop_back();
    if (fields.back() == 0) fields.pop_back();
    std::string out = "datetime.datetime(";
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + std::to_string(fields[i]);
    if (f.aware) {
      if (f.offset_minutes == 0) {
        out += ", tzinfo=datetime.timezone.utc";
      } else {
        // timedelta keeps days (possibly negative) and 0 <= seconds < 86400.
        long seconds = f.offset_minutes * 60L;
        // An offset of -05:00 is -300 minutes, or -18000 seconds; with days = -1 the next line
        // gives -18000 + 86400 = 68400, shown as days=-1, seconds=68400.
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

std::string python_key_identity(const Value& key) {
  switch (key.tag()) {
    case Value::Tag::Bool: return key.bool_unchecked() ? "n:1" : "n:0";
    case Value::Tag::Int64: return "n:" + std::to_string(key.small_int_unchecked());
    case Value::Tag::BigInt: return "n:" + key.big_int_unchecked();
    case Value::Tag::Real: {
      const double r = key.real_unchecked();
      if (std::isnan(r)) return {};  // the tree's mapping takes every NaN key as one, as the host's conversion does
      // Integral reals share the "n:" prefix with booleans and integers, so 1.0 meets 1 and True.
      // Infinity equals its own floor, hence the isfinite test, which sends it to "r:".
      if (std::isfinite(r) && r == std::floor(r)) return "n:" + exact_decimal(r);
      return "r:" + python_float_repr(r);
    }
    case Value::Tag::Opaque: {
      if (key.opaque_type() != "datetime") return {};
      const DateTimeFields f = datetime_fields(key.opaque_text());
      if (!f.aware) return "dt:naive:" + key.opaque_text();
      // Subtracting the offset gives UTC: 21:59 at -05:00 is 1319 + 300 = 1619 minutes, 02:59 the
      // next day. Offsets are whole minutes, so seconds and microseconds need no shift.
      const long minutes = (days_from_civil(f.year, f.month, f.day) * 24 + f.hour) * 60 + f.minute - f.offset_minutes;
      char buf[64];
      std::snprintf(buf, sizeof buf, "dt:utc:%ld:%02d.%06d", minutes, f.second, f.micro);
      return buf;
    }
    default: return {};
  }
}

}  // namespace photonyx::yaml::detail
