// Python's numbers for the YAML reader: int() and float() of a text, and integers of any size for
// the constructors' arithmetic. Internal to core/yaml.
//
//   python_int("\u0663_0", 10)   // "30": Unicode digits and underscores as int() takes them
//   python_float(" 1e3 ")         // 1000.0
//   BigNat n(7); n.mul_add(60, 5); n.decimal();   // "425"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace photonyx::yaml::detail {

// Python's limit on integer texts (sys.get_int_max_str_digits(), 4300 by default): int() refuses a
// decimal text of more digits, str() an integer of more decimal digits.
inline constexpr std::size_t kMaxIntDigits = 4300;

// int(s, base): the integer as canonical decimal text (core/common/value.hpp), or the message of
// Python's ValueError.
struct PythonInt {
  std::optional<std::string> decimal;
  std::string error;
};

// Python's int(s, base) and float(s) for a text in generalised UTF-8: ASCII whitespace, Unicode
// spaces and decimal digits as Python takes them (core/common/unicode.hpp), single underscores
// between digits. A decimal text of more than kMaxIntDigits digits is refused as Python refuses it.
// Python reads hexadecimal, octal and binary texts of any length; the tree keeps integers as decimal
// text, and one of more than kMaxIntDigits decimal digits is refused here (Python's str() would
// refuse it too). The cost is linear in the length for decimal texts, and quadratic in at most
// kMaxIntDigits digits for the others. float(): nothing when Python raises ValueError.
PythonInt python_int(std::string_view s, int base);
std::optional<double> python_float(std::string_view s);

// A non-negative integer of any size.
class BigNat {
 public:
  explicit BigNat(std::uint32_t v = 0) { limbs_.push_back(v); }
  // The value of a text of decimal digits, nine at a time.
  static BigNat from_decimal(std::string_view digits);
  // *this = *this * m + a.
  void mul_add(std::uint32_t m, std::uint32_t a);
  void add(const BigNat& o);
  void mul(const BigNat& o);
  // Decimal digits without leading zeros ("0" for zero).
  std::string decimal() const;

 private:
  static constexpr std::uint64_t kBase = 1000000000ULL;  // limbs in base 10^9, least significant first
  void trim();
  std::vector<std::uint32_t> limbs_;
};

// "-" + magnitude for a negative, except for "0".
std::string signed_decimal(bool negative, const std::string& magnitude);
// The exact decimal of an integral, finite double, e.g. "10000000000000000905969664" for 1e25.
std::string exact_decimal(double r);
// `v` with ASCII letters in lower case, the rest as it is.
std::string lowered_ascii(std::string_view v);

}  // namespace photonyx::yaml::detail
