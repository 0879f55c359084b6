/*
 * Turns number text as Python's int() and float() accept it into exact decimal strings and
 * doubles, on top of a small unsigned big-number type. python_int and python_float both fold the
 * text to ASCII through python_number_text, take off the sign, check digits and underscores, and
 * report bad input in the error field or as nullopt. BigNat keeps its limbs in base kBase, lowest
 * first. Its mul_add is the step that appends digits wherever a number is built up, and decimal()
 * relies on there being at least one limb and no zero limb on top of a larger number.
 */
#include "core/yaml/python_numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/common/repr.hpp"
#include "core/common/unicode.hpp"
#include "core/common/utf8.hpp"

namespace photonyx::yaml::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// _PyUnicode_TransformDecimalAndSpaceToASCII, then the ASCII whitespace strip of int() and
// float(): empty when a character is neither ASCII, a space nor a decimal digit.
std::optional<std::string> python_number_text(std::string_view s) {
  // Text of nothing but spaces gives an empty string, not nullopt, so callers must still reject a
  // missing digit themselves. Digits of other scripts become '0' to '9', which lets the later
  // parsing work on single bytes.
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
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = out.size();
  while (a < b && space(out[a])) ++a;
  while (b > a && space(out[b - 1])) --b;
  return out.substr(a, b - a);
}

// Gives the digit's value, or -1 when it does not belong to the base: 'f' is 15 in base 16, while
// '8' in base 8 is -1.
int digit_in(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d >= 0 && d < base ? d : -1;
}

}  // namespace

// Computes this = this * m + a in place. The products are taken in 64 bits, where a limb times m
// plus the carry cannot overflow.
void BigNat::mul_add(std::uint32_t m, std::uint32_t a) {
  std::uint64_t carry = a;
  for (std::uint32_t& limb : limbs_) {
    const std::uint64_t x = static_cast<std::uint64_t>(limb) * m + carry;
    limb = static_cast<std::uint32_t>(x % kBase);
    carry = x / kBase;
  }
  // A loop, because m may exceed kBase (python_int passes up to 2^30) and the carry left over can
  // then need more than one limb. It pushes no zero limb on top.
  while (carry != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
    carry /= kBase;
  }
}

void BigNat::add(const BigNat& o) {
  std::uint64_t carry = 0;
  if (o.limbs_.size() > limbs_.size()) limbs_.resize(o.limbs_.size(), 0);
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    const std::uint64_t x = limbs_[i] + carry + (i < o.limbs_.size() ? o.limbs_[i] : 0);
    limbs_[i] = static_cast<std::uint32_t>(x % kBase);
    carry = x / kBase;
  }
  // Two limbs and a carry stay below twice kBase, so the carry is at most 1 and one more limb is
  // enough.
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
}

// Schoolbook multiplication into a separate buffer. Both operands are only read until the result
// is complete, so a number can be multiplied by itself.
void BigNat::mul(const BigNat& o) {
  std::vector<std::uint64_t> acc(limbs_.size() + o.limbs_.size() + 1, 0);
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    std::uint64_t carry = 0;
    // Runs on past the other number's last limb while a carry remains, so every cell is below
    // kBase again before the next row adds to it.
    for (std::size_t j = 0; j < o.limbs_.size() || carry != 0; ++j) {
      const std::uint64_t x =
          acc[i + j] + carry + (j < o.limbs_.size() ? static_cast<std::uint64_t>(limbs_[i]) * o.limbs_[j] : 0);
      acc[i + j] = x % kBase;
      carry = x / kBase;
    }
  }
  limbs_.assign(acc.size(), 0);
  for (std::size_t i = 0; i < acc.size(); ++i) limbs_[i] = static_cast<std::uint32_t>(acc[i]);
  // The buffer is longer than the product needs: 2 * 3 leaves the limbs 6, 0, 0, and decimal()
  // would print those zeros in front.
  trim();
}

std::string BigNat::decimal() const {
  std::string out = std::to_string(limbs_.back());
  char buf[16];
  for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
    // Each limb below the top one stands for exactly nine digits, so its zeros must be kept: limbs
    // 5, 1 give "1000000005", not "15".
    std::snprintf(buf, sizeof buf, "%09u", limbs_[i]);
    out += buf;
  }
  return out;
}

// Stops at one limb, so that zero stays a single zero limb and back() remains valid.
void BigNat::trim() {
  while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
}

std::string signed_decimal(bool negative, const std::string& magnitude) {
  // Python integers have no negative zero, so "-0" comes out as "0".
  return negative && magnitude != "0" ? "-" + magnitude : magnitude;
}

// The exact decimal of an integral, finite double.
std::string exact_decimal(double r) {
  const bool negative = r < 0;
  double a = std::fabs(r);
  // Below this bound the value fits an unsigned 64-bit integer and the cast is exact.
  if (a < 9.0e18) return signed_decimal(negative, std::to_string(static_cast<std::uint64_t>(a)));
  int exponent = 0;
  const double m = std::frexp(a, &exponent);  // a = m * 2^exponent, 0.5 <= m < 1
  // Scaling by 2^53 makes the whole significand an integer, with no bit lost.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  BigNat n(static_cast<std::uint32_t>(mantissa / 1000000000ULL / 1000000000ULL));
  n.mul_add(1000000000U, static_cast<std::uint32_t>(mantissa / 1000000000ULL % 1000000000ULL));
  n.mul_add(1000000000U, static_cast<std::uint32_t>(mantissa % 1000000000ULL));
  // The remaining power of two is applied by doubling. For 2^63, frexp gives 0.5 and 64, the
  // significand is 2^52, and 11 doublings restore 2^63.
  for (int k = 0; k < exponent - 53; ++k) n.mul_add(2, 0);
  return signed_decimal(negative, n.decimal());
}

std::string lowered_ascii(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The base must be 2, 8, 10 or 16; the bit count below treats any other as binary. Messages quote
// the text as it was passed in, before folding and stripping.
PythonInt python_int(std::string_view s, int base) {
  PythonInt out;
  const auto invalid = [&] {
    out.error = "invalid literal for int() with base " + std::to_string(base) + ": " + python_text_repr(s);
    return out;
  };
  const auto text = python_number_text(s);
  if (!text) return invalid();
  std::string_view t = *text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  bool after_prefix = false;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 folds the letter to lower case. A prefix of another base is left in place,
    // so "0x1f" in base 10 fails at the 'x'.
    const char p = static_cast<char>(t[1] | 0x20);
    if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) {
      t.remove_prefix(2);
      after_prefix = true;
    }
  }
  // Digits with single underscores between them (and after a base prefix).
  std::string digits;
  // Starting as if an underscore had just been read refuses a bare "0x", while the second flag
  // admits one underscore after the prefix: "0x_1f" passes, "0x__1f" and "_1" do not.
  bool previous_underscore = after_prefix;
  bool allow_leading_underscore = after_prefix;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (digits.empty() ? !allow_leading_underscore : previous_underscore) return invalid();
      if (previous_underscore && !digits.empty()) return invalid();
      previous_underscore = true;
      allow_leading_underscore = false;
      continue;
    }
    if (digit_in(t[i], base) < 0) return invalid();
    digits.push_back(t[i]);
    previous_underscore = false;
    allow_leading_underscore = false;
  }
  if (digits.empty() || previous_underscore) return invalid();
  const std::string limit =
      "Exceeds the limit (" + std::to_string(kMaxIntDigits) + " digits) for integer string conversion";
  std::string magnitude;
  if (base == 10) {
    // Leading zeros count towards the limit, since they are dropped only afterwards; underscores
    // do not.
    if (digits.size() > kMaxIntDigits) {
      out.error = limit + ": value has " + std::to_string(digits.size()) +
                  " digits; use sys.set_int_max_str_digits() to increase the limit";
      return out;
    }
    const std::size_t nz = digits.find_first_not_of('0');
    magnitude = nz == std::string::npos ? "0" : digits.substr(nz);
  } else {
    const std::size_t nz = digits.find_first_not_of('0');
    const std::string_view significant =
        nz == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(nz);
    // log2(base) bits per digit; 14284 bits make at most kMaxIntDigits decimal digits.
    const std::size_t bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;
    const auto too_large = [&] {
      out.error = limit + ": the integer has more than " + std::to_string(kMaxIntDigits) +
                  " decimal digits, and the reader keeps integers as decimal text";
      return out;
    };
    // A cheap bound before the conversion, whose cost grows with the square of the length. The
    // first significant digit is not zero, so the value is at least 2 to this many bits: 3576 hex
    // digits give 3575 * 4 = 14300 and are refused here. Values just under the bound are settled
    // by the exact length check after the conversion.
    if ((significant.size() - 1) * bits_per_digit >= 14300) return too_large();
    // As many digits at a time as fit 30 bits.
    const std::size_t per_step = 30 / bits_per_digit;
    BigNat n(0);
    for (std::size_t i = 0; i < significant.size(); i += per_step) {
      const std::size_t count = std::min(per_step, significant.size() - i);
      std::uint32_t chunk = 0;
      for (std::size_t k = 0; k < count; ++k) {
        chunk =
            chunk * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit_in(significant[i + k], base));
      }
      // The factor follows the digits actually read, as the last chunk may be short: nine hex
      // digits go in as seven (times 2^28), then two (times 2^8).
      n.mul_add(static_cast<std::uint32_t>(1U << (bits_per_digit * count)), chunk);
    }
    magnitude = n.decimal();
    if (magnitude.size() > kMaxIntDigits) return too_large();
  }
  out.decimal = signed_decimal(negative, magnitude);
  return out;
}

// Expects ASCII digits only, without sign or underscore; an empty text gives zero. "12345678901"
// goes in as 123456789, then as 01 with a scale of 100.
BigNat BigNat::from_decimal(std::string_view digits) {
  BigNat n(0);
  for (std::size_t i = 0; i < digits.size(); i += 9) {
    const std::size_t count = std::min<std::size_t>(9, digits.size() - i);
    std::uint32_t chunk = 0;
    std::uint32_t scale = 1;
    for (std::size_t k = 0; k < count; ++k) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(digits[i + k] - '0');
      scale *= 10;
    }
    n.mul_add(scale, chunk);
  }
  return n;
}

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
  // Copies digits without their underscores. An underscore is passed over only between two digits;
  // otherwise the run stops there and the text is refused later, as with "1__0" or "1._5".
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
  // One side of the point may be empty, as in "1." or ".5", but not both.
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
    bool exp_digits = false;
    digit_run(exp_digits);
    if (!exp_digits) return std::nullopt;
  }
  // Anything left over, such as the 'x' of "0x10", makes the whole text invalid.
  if (i != t.size()) return std::nullopt;
  double out = 0;
  // from_chars ignores the locale and takes no leading plus, which is why the sign was removed
  // first and is put back at the end.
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

}  // namespace photonyx::yaml::detail
