/*
 * Checks that values are ordered as Python orders them, and that pairs Python cannot order are
 * refused. One table gives pairs with the expected sign, and each pair goes through order_values
 * in both directions and through order_less. A second table gives pairs that must throw, with the
 * message for each. The last test sorts whole sequences, where ties must keep their places and a
 * failed sort must change nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/order.hpp"
#include "core/common/utf8.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::testing;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value U(std::u32string code_points) { return T(photonyx::encode_code_points(code_points)); }

struct OrderCase {
  const char* name;
  Value a;
  Value b;
  // The sign of a against b; 0 means level in the order, not the same kind of value.
  int expected;  // -1, 0, 1
};

// Many cases fail under a simpler comparison. As a double, the int64 maximum rounds up to 2^63 and
// would tie with it, and a 401-digit integer would overflow to infinity. UTF-16 order would put
// U+10000, stored as D800 DC00, before the lone surrogate DBFF. In sequences the first unequal
// position decides: 1 against 2 settles one case before a text would meet an integer, and two None
// are passed over although they cannot be ordered on their own.
std::vector<OrderCase> order_cases() {
  return {
      // Texts by code point, a proper prefix first.
      {"upper before lower", T("Z,o1"), T("a,o1"), -1},
      {"placeholder before lower-case endpoints", T("ERROR_NO_CONNECTION"), T("a,o1"), -1},
      {"placeholder after upper-case A", T("A1,o1"), T("ERROR_NO_CONNECTION"), -1},
      {"prefix first", T("mmi1"), T("mmi1,o1"), -1},
      {"digits by code point, not numerically", T("mmi10"), T("mmi9"), -1},
      {"equal texts", T("a,o1"), T("a,o1"), 0},
      {"latin small e acute after z", U(U"\u00e9"), T("z"), 1},
      {"lone surrogate before U+E000", U(U"\xD800"), U(U"\uE000"), -1},
      {"lone surrogate after U+D7FF", U(U"\xDFFF"), U(U"\uD7FF"), 1},
      {"lone surrogate before an astral code point", U(U"\xDBFF"), U(U"\U00010000"), -1},
      // Numbers by value, exactly, across kinds.
      {"int and equal real", I(1), R(1.0), 0},
      {"bool counts as int", B(true), I(1), 0},
      {"false before real", B(false), R(0.5), -1},
      {"int before larger real", I(1), R(1.5), -1},
      {"negative fraction", I(-1), R(-1.5), 1},
      {"int64 max below 2^63 as real", I(std::numeric_limits<std::int64_t>::max()), R(9223372036854775808.0), -1},
      {"int64 min equals -2^63", I(std::numeric_limits<std::int64_t>::min()), R(-9223372036854775808.0), 0},
      {"2^63 as big int equals the real", BigI("9223372036854775808"), R(9223372036854775808.0), 0},
      {"2^63+1 above the real 2^63", BigI("9223372036854775809"), R(9223372036854775808.0), 1},
      {"-2^63-1 below the real -2^63", BigI("-9223372036854775809"), R(-9223372036854775808.0), -1},
      {"big above every int64", BigI("9223372036854775808"), I(std::numeric_limits<std::int64_t>::max()), 1},
      {"negative big below every int64", BigI("-9223372036854775809"), I(std::numeric_limits<std::int64_t>::min()), -1},
      {"big ints", BigI("-100000000000000000000"), BigI("-99999999999999999999"), -1},
      {"huge int below infinity", BigI("1" + std::string(400, '0')), R(kInf), -1},
      {"huge int above the largest real", BigI("1" + std::string(400, '0')), R(1.7976931348623157e308), 1},
      {"nan after infinity", R(kNaN), R(kInf), 1},
      {"nan after int", R(kNaN), I(5), 1},
      {"nan level with nan", R(kNaN), R(kNaN), 0},
      // Sequences lexicographically; Python's == skips equal positions.
      {"sequence by second element", S({I(1), T("a")}), S({I(1), T("b")}), -1},
      {"first position decides", S({I(1), T("a")}), S({I(2), I(5)}), -1},
      {"equal numbers of other kinds skipped", S({R(1.0), T("a")}), S({B(true), T("b")}), -1},
      {"equal None skipped", S({N(), I(1)}), S({N(), I(2)}), -1},
      {"prefix sequence first", S({T("a")}), S({T("a"), T("b")}), -1},
      {"empty first", S({}), S({N()}), -1},
      {"equal sequences", S({T("a"), N()}), S({T("a"), N()}), 0},
  };
}

// A weak_ordering can only be compared with a literal 0, so it is turned into an int that can be
// matched with the table.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(Order, PythonOrderOfOrderableValues) {
  for (const OrderCase& c : order_cases()) {
    EXPECT_EQ(sign(order_values(c.a, c.b)), c.expected) << c.name;
    // Swapping the operands must flip the sign and leave a tie at 0; a sort depends on this.
    EXPECT_EQ(sign(order_values(c.b, c.a)), -c.expected) << c.name << " (swapped)";
    EXPECT_EQ(order_less(c.a, c.b), c.expected < 0) << c.name;
  }
}

// Being equal does not help at the top level: None against None and {} against {} throw too. For
// sequences the message names the elements that clashed, here 'a' and 5, and not the sequences
// around them.
TEST(Order, UnorderableValuesThrowTypeErrorNamingBoth) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"text and int", T("a,o1"), I(5), "cannot order a text 'a,o1' against an integer 5"},
      {"none and none", N(), N(), "cannot order None against None"},
      {"mappings", M({}), M({}), "cannot order a mapping {} against a mapping {}"},
      {"sequence and text", S({}), T("a"), "cannot order a sequence [] against a text 'a'"},
      {"opaque values", Value::opaque("date", "2024-01-01"), Value::opaque("date", "2024-01-02"),
       "cannot order a value of type date ('2024-01-01') against a value of type date ('2024-01-02')"},
      {"inside sequences", S({I(1), T("a")}), S({I(1), I(5)}), "cannot order a text 'a' against an integer 5"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ThrowsWith<photonyx::TypeError>([&] { (void)order_values(c.a, c.b); }, {c.message})) << c.name;
  }
}

TEST(Order, StableSortKeepsEquivalentValuesInPlaceAndSurvivesAThrow) {
  // 1, true and 1.0 are level, so they must come out in the order they went in, between false and
  // 2.0.
  Sequence numbers = {R(2.0), I(1), B(true), R(1.0), B(false)};
  stable_sort_values(numbers);
  EXPECT_EQ(Value::sequence(numbers), S({B(false), I(1), B(true), R(1.0), R(2.0)}));

  Sequence mixed = {T("b"), T("a"), I(3)};
  // The two texts can be ordered and only the 3 makes the sort throw, so this copy shows whether a
  // partly sorted sequence was left behind.
  const Sequence before = mixed;
  EXPECT_THROW(stable_sort_values(mixed), photonyx::TypeError);
  EXPECT_EQ(Value::sequence(mixed), Value::sequence(before));

  Sequence single = {N()};  // nothing to compare, as in Python
  // None against None throws, so this passes only if the sort never compares an element with
  // itself.
  EXPECT_NO_THROW(stable_sort_values(single));
}

}  // namespace
