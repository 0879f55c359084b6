/*
 * Turns tree values into Python-style text in one pass over the tree, appending to a single
 * buffer. A byte limit travels with that buffer: each step of the walk tests the total length so
 * far, stops soon after passing it, and leaves the exact cut to the end. The text and float
 * formatters also work alone, while the message and key helpers build on the limited writer.
 */
#include "core/common/repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "core/common/unicode.hpp"
#include "core/common/utf8.hpp"

namespace photonyx {

namespace {

// Writes a Python-like repr, giving up once `limit` bytes are exceeded.
class ReprWriter {
 public:
  explicit ReprWriter(std::size_t limit) : limit_(limit) {}

  // Recurses into elements, keys and values. Closing brackets are still added after an early stop;
  // they land beyond the limit, so the final cut removes them.
  void write(const Value& v) {
    if (full()) return;
    switch (v.tag()) {
      case Value::Tag::None: out_ += "None"; break;
      case Value::Tag::Bool: out_ += v.bool_unchecked() ? "True" : "False"; break;
      case Value::Tag::Int64: out_ += std::to_string(v.small_int_unchecked()); break;
      case Value::Tag::BigInt: out_ += v.big_int_unchecked(); break;
      case Value::Tag::Real: out_ += python_float_repr(v.real_unchecked()); break;
      // The limit can be passed on unchanged because the callee measures the whole buffer, not
      // just this text. Its closing quote is missing only when the buffer is already too long.
      case Value::Tag::Text: append_python_text_repr(out_, v.as_text(), limit_); break;
      case Value::Tag::Seq: {
        out_ += '[';
        bool first = true;
        for (const Value& e : v.as_sequence()) {
          if (full()) break;
          if (!first) out_ += ", ";
          first = false;
          write(e);
        }
        out_ += ']';
        break;
      }
      case Value::Tag::Map: {
        out_ += '{';
        bool first = true;
        for (const MappingEntry& e : v.as_mapping()) {
          if (full()) break;
          if (!first) out_ += ", ";
          first = false;
          write(e.key);
          out_ += ": ";
          write(e.value);
        }
        out_ += '}';
        break;
      }
      case Value::Tag::Opaque: {
        const OpaqueData& o = v.opaque_unchecked();
        out_ += o.type_name;
        out_ += '(';
        out_ += o.text;
        out_ += ')';
        break;
      }
    }
  }

  // Length above the limit is the only sign of truncation, so a result of exactly `limit_` bytes
  // stays whole. With a limit of 80, a longer one keeps at most 77 bytes plus the dots. Moves the
  // buffer out, hence callable only on an expiring writer.
  std::string finish() && {
    if (out_.size() > limit_) {
      std::size_t cut = limit_ >= 3 ? limit_ - 3 : 0;
      // Texts are shown as they are when printable: the cut must not split a code point, or the
      // message would be no UTF-8.
      while (cut > 0 && (static_cast<unsigned char>(out_[cut]) & 0xC0U) == 0x80U) --cut;
      out_.resize(cut);
      out_ += "...";
    }
    return std::move(out_);
  }

 private:
  bool full() const noexcept { return out_.size() > limit_; }

  std::size_t limit_;
  std::string out_;
};

// Python chooses double quotes only for a text with a single quote and no double quote in it.
char quote_for(std::string_view text) noexcept {
  const bool single = text.find('\'') != std::string_view::npos;
  return single && text.find('"') == std::string_view::npos ? '"' : '\'';
}

void append_escape(std::string& out, const char* format, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

// Python's repr() of a str, case by case in its order: the quote and backslash, the three named
// control characters, the other ASCII controls, printable ASCII, then by printability and size.
void append_python_text_repr(std::string& out, std::string_view text, std::size_t stop_after) {
  const char quote = quote_for(text);
  out.push_back(quote);
  // No increment here: next_code_point moves `i` past the bytes it read, and `start` keeps where
  // they began.
  for (std::size_t i = 0; i < text.size();) {
    if (out.size() > stop_after) return;
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, "\\x%02x", c);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (unicode::is_printable(c)) {
      // Copies the source bytes, so nothing has to be encoded again.
      out.append(text.substr(start, i - start));
    } else if (c <= 0xFF) {
      append_escape(out, "\\x%02x", c);
    } else if (c <= 0xFFFF) {
      append_escape(out, "\\u%04x", c);
    } else {
      append_escape(out, "\\U%08x", c);
    }
  }
  out.push_back(quote);
}

std::string python_text_repr(std::string_view generalised_utf8) {
  std::string out;
  out.reserve(generalised_utf8.size() + 2);
  append_python_text_repr(out, generalised_utf8);
  return out;
}

std::string python_float_repr(double r) {
  if (std::isnan(r)) return "nan";
  if (std::isinf(r)) return r > 0 ? "inf" : "-inf";

  // Shortest round-trip digits come from to_chars; Python's repr then places the point itself:
  // positional notation for decimal exponents -4..15, scientific otherwise.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars rejects a leading plus sign but accepts a minus, so only the plus is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits.push_back(c);

  // `digits` has an implied point after its first digit. 0.0001 has digits "1" and exponent -4,
  // giving "0." plus three zeros plus "1"; 1234.5 has "12345" and exponent 3, so four digits
  // precede the point.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Whole numbers are padded with zeros and keep a ".0": 100.0 has digits "1" and `int_len` 3.
      // Zero takes this path too, and -0.0 keeps its sign.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char exp_buf[16];
  // The sign is printed separately so that the padding counts digits alone: -7 becomes "e-07".
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  out += exp_buf;
  return out;
}

std::string repr(const Value& v, std::size_t max_length) {
  ReprWriter writer(max_length);
  writer.write(v);
  return std::move(writer).finish();
}

// The 80 bytes bound the displayed value only; the phrase or type name comes on top. Opaque text
// is wrapped as a text value to get quotes and escapes.
std::string describe(const Value& v) {
  if (v.is_none()) return "None";
  if (v.kind() == Kind::Opaque)
    return "a value of type " + v.opaque_type() + " (" + repr(Value::text(v.opaque_text()), 80) + ")";
  return std::string(kind_phrase(v.kind())) + " " + repr(v, 80);
}

// Distinct keys can give the same result: the text "1" and the integer 1 both yield 1, so this
// suits display, not identity.
std::string key_text(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return v.as_text();
    case Value::Tag::Opaque: return v.opaque_text();
    default: return repr(v);
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << repr(v); }

}  // namespace photonyx
