// The settings of named instances against what the reference netlist states, and the item texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/settings_check.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;

// Wraps the instances in a record with an empty 'nets', so that what setting_mismatches reports
// can come from the instances alone.
Value reference_of(Value instances) { return M({{"instances", std::move(instances)}, {"nets", S({})}}); }

// Renders the mismatches in the order setting_mismatches gives them, so that comparing the result
// with a list of strings checks count, order and wording together.
std::vector<std::string> texts(const Value& reference, const std::vector<InstanceSettings>& layout,
                               SettingTolerance tolerance = {}) {
  std::vector<std::string> out;
  for (const SettingMismatch& m : setting_mismatches(reference, layout, tolerance))
    out.push_back(setting_mismatch_text(m));
  return out;
}

struct EqualCase {
  const char* what;
  Value layout;
  Value reference;
  // Relative tolerance first, then the absolute one; {} keeps the defaults of SettingTolerance.
  SettingTolerance tolerance;
  bool equal;
};

class SettingEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(SettingEqual, FollowsTheRule) {
  const EqualCase& c = GetParam();
  EXPECT_EQ(setting_equal(c.layout, c.reference, c.tolerance), c.equal) << c.what;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The rows put differences on both sides of what is allowed. 100 against 101 differs by 1, and
// 0.01 of the larger allows 1.01; 0.2 against 0.21 differs by 0.01 and passes an absolute 0.02,
// while 0.25 differs by 0.05 and fails. At 0 against 1e-300 a relative 1e-9 allows only 1e-309.
// Equal infinities must be recognised before any subtraction, since their difference is NaN;
// opposite ones are infinitely far apart, so even 1e300 does not join them.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingEqual,
    ::testing::Values(EqualCase{"40 against 45", I(40), I(45), {}, false},
                      EqualCase{"within the default relative tolerance", I(40), R(40.0000000001), {}, true},
                      EqualCase{"beyond it", I(40), R(40.0001), {}, false},
                      EqualCase{"an integer against a float", I(40), R(40.0), {}, true},
                      EqualCase{"relative tolerance of the larger", R(100.0), R(101.0), {0.01, 0.0}, true},
                      EqualCase{"absolute tolerance", R(0.2), R(0.21), {0.0, 0.02}, true},
                      EqualCase{"absolute tolerance too small", R(0.2), R(0.25), {0.0, 0.02}, false},
                      EqualCase{"no tolerance at all: exact", R(0.1), R(0.1), {0.0, 0.0}, true},
                      EqualCase{"near zero no relative help", R(0.0), R(1e-300), {1e-9, 0.0}, false},
                      EqualCase{"equal infinities", R(kInf), R(kInf), {}, true},
                      EqualCase{"opposite infinities", R(kInf), R(-kInf), {0.0, 1e300}, false},
                      EqualCase{"NaN is equal to nothing", R(kNan), R(kNan), {0.0, 1.0}, false},
                      EqualCase{"big integers exactly",
                                BigI("123456789012345678901234567890"),
                                BigI("123456789012345678901234567890"),
                                {0.0, 0.0},
                                true},
                      EqualCase{"a boolean is no number", B(true), I(1), {}, false},
                      EqualCase{"booleans", B(false), B(false), {}, true},
                      EqualCase{"texts", T("strip"), T("strip"), {}, true},
                      EqualCase{"a text is no number", T("40"), I(40), {}, false},
                      EqualCase{"None", N(), N(), {}, true},
                      EqualCase{"an object by its repr", Value::opaque("XS", "XS(1)"), T("XS(1)"), {}, true},
                      EqualCase{"an object by another repr", Value::opaque("XS", "XS(1)"), T("XS(2)"), {}, false},
                      EqualCase{"a tuple and a list of equal items", S({I(6), I(2)}), S({R(6.0), I(2)}), {}, true},
                      EqualCase{"sequences of another length", S({I(6)}), S({I(6), I(0)}), {}, false},
                      EqualCase{"tolerance inside a sequence", S({R(1.0)}), S({R(1.05)}), {0.0, 0.1}, true},
                      EqualCase{"mappings key by key in any order",
                                M({{"a", I(1)}, {"b", I(2)}}),
                                M({{"b", I(2)}, {"a", R(1.0)}}),
                                {},
                                true},
                      EqualCase{"a mapping lacking a key", M({{"a", I(1)}}), M({{"b", I(1)}}), {}, false}));

// The reference drives the comparison: 'only_in_layout' is not reported because the reference does
// not state it, while 'gap', which only the reference has, is. The radius 10 against 10.0 counts
// as equal. The layout lists ring_1 first, yet arm_top leads the result.
TEST(SettingMismatches, ReportsOtherValuesAndMissingSettingsInNameOrder) {
  const Value reference = reference_of(M({
      {"ring_1", M({{"component", T("ring")}, {"settings", M({{"radius", I(10)}, {"gap", R(0.2)}})}})},
      {"arm_top", M({{"settings", M({{"length", I(45)}, {"width", R(0.5)}})}})},
  }));
  const Value ring = M({{"radius", R(10.0)}});
  const Value arm = M({{"length", I(40)}, {"width", R(0.5)}, {"only_in_layout", T("x")}});
  // The entries hold the addresses of the settings, so ring and arm must outlive the call.
  const std::vector<InstanceSettings> layout{{"ring_1", &ring}, {"arm_top", &arm}};
  EXPECT_EQ(texts(reference, layout),
            (std::vector<std::string>{
                "Instance 'arm_top' has length 40 in the layout but 45 in the reference netlist",
                "Instance 'ring_1' has no setting 'gap' in the layout (the reference netlist gives 0.2)",
            }));
}

TEST(SettingMismatches, PerKeyToleranceReplacesTheAbsoluteOne) {
  // A mapping of 'value' and 'tol' states a number with its own tolerance. Against 40 with 0.01, a
  // length of 40.005 is off by 0.005 and passes, and 40.02 is off by 0.02 and fails. The message
  // shows the plain 40, not the mapping.
  const Value stated = M({{"length", M({{"value", I(40)}, {"tol", R(0.01)}})}});
  const Value reference = reference_of(M({{"a", M({{"settings", stated}})}, {"b", M({{"settings", stated}})}}));
  const Value close = M({{"length", R(40.005)}});
  const Value far = M({{"length", R(40.02)}});
  const std::vector<InstanceSettings> layout{{"a", &close}, {"b", &far}};
  EXPECT_EQ(texts(reference, layout),
            (std::vector<std::string>{"Instance 'b' has length 40.02 in the layout but 40 in the reference netlist"}));
  // A tighter per-key tolerance wins over a wide --abs-tol.
  EXPECT_EQ(texts(reference, layout, {0.0, 1.0}).size(), 1U);
}

TEST(SettingMismatches, AMappingOfOtherKeysIsAValue) {
  // Without a 'tol' the mapping is compared whole with the layout's mapping. Were it read as a
  // number with a tolerance, 1 would stand against {value: 1} and be reported.
  const Value reference = reference_of(M({{"a", M({{"settings", M({{"size", M({{"value", I(1)}})}})}})}}));
  const Value own = M({{"size", M({{"value", I(1)}})}});
  EXPECT_TRUE(texts(reference, {{"a", &own}}).empty());
}

// In the first call 'a' has no settings, 'b' has None, 'c' is no mapping and 'e' is not in the
// reference; all are passed over without an error. The reference's 'd' is missing from that
// layout, and this gives no mismatch either.
TEST(SettingMismatches, StatesNothingWithoutSettingsOrForUnknownInstances) {
  const Value reference = reference_of(M({{"a", M({{"component", T("straight")}})},
                                          {"b", M({{"settings", N()}})},
                                          {"c", T("not a mapping")},
                                          {"d", M({{"settings", M({{"length", I(1)}})}})}}));
  const Value own = M({{"length", I(2)}});
  EXPECT_TRUE(texts(reference, {{"a", &own}, {"b", &own}, {"c", &own}, {"e", &own}}).empty());
  // A cell without settings lacks every stated one; a name given twice counts once.
  EXPECT_EQ(
      texts(reference, {{"d", nullptr}, {"d", nullptr}}),
      (std::vector<std::string>{"Instance 'd' has no setting 'length' in the layout (the reference netlist gives 1)"}));
  // The first of two instances of one name decides, also when only the second differs.
  const Value right = M({{"length", I(1)}});
  // Both orders are tried: with the matching settings first nothing is reported, with the null
  // pointer first the missing length is.
  EXPECT_TRUE(texts(reference, {{"d", &right}, {"d", nullptr}}).empty());
  EXPECT_EQ(texts(reference, {{"d", nullptr}, {"d", &right}}).size(), 1U);
}

// A text is quoted, a sequence is put in brackets and an opaque value appears as its bare repr, so
// the message tells the text 'x' from an object.
TEST(SettingMismatches, NonNumbersAreShownAsPythonShowsThem) {
  const Value reference =
      reference_of(M({{"a", M({{"settings", M({{"layer", S({I(1), I(0)})}, {"name", T("x")}})}})}}));
  const Value own = M({{"layer", S({I(2), I(0)})}, {"name", Value::opaque("CrossSection", "CrossSection(strip)")}});
  EXPECT_EQ(texts(reference, {{"a", &own}}),
            (std::vector<std::string>{
                "Instance 'a' has layer [2, 0] in the layout but [1, 0] in the reference netlist",
                "Instance 'a' has name CrossSection(strip) in the layout but 'x' in the reference netlist"}));
}

TEST(SettingMismatches, RefusesSettingsThatAreNoMappingAndBadTolerances) {
  const Value own = M({{"length", I(1)}});
  // A sequence in the place of the settings is an error, unlike None or an absent entry, which
  // state nothing.
  EXPECT_TRUE(ThrowsWith<TypeError>(
      [&] {
        setting_mismatches(reference_of(M({{"a", M({{"settings", S({I(1)})}})}})), {{{"a", &own}}}, {});
      },
      {"instances.'a'.settings must be a mapping", "a sequence"}));
  // The layout's length equals the stated 1, so a bad tolerance is refused even where the values
  // agree. The boolean is here because it must not pass for the number 1.
  for (const Value& tol : {R(-1.0), T("small"), R(kInf), B(true)}) {
    const Value reference =
        reference_of(M({{"a", M({{"settings", M({{"length", M({{"value", I(1)}, {"tol", tol}})}})}})}}));
    EXPECT_TRUE(ThrowsWith<ValueError>(
        [&] {
          setting_mismatches(reference, {{{"a", &own}}}, {});
        },
        {"instances.'a'.settings.length: tol must be a finite number"}));
  }
  // The second argument is the name the message gives to the tolerance.
  EXPECT_TRUE(ThrowsWith<ValueError>([] { check_tolerance(-0.5, "rel_tol"); }, {"rel_tol must be a finite number"}));
}

}  // namespace
