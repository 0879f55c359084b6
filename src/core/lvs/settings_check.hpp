// The settings of the instances both sides hold, compared with what the reference netlist states:
// the arguments each named instance's cell was made with (its `settings` in the layout library)
// against the `settings` of the instance's entry in the reference's `instances`.
//
//   SettingTolerance tolerance{1e-9, 0.0};                  // relative, absolute (setting's unit)
//   std::vector<InstanceSettings> layout = ...;             // name -> the cell's settings
//   for (const SettingMismatch& m : setting_mismatches(reference, layout, tolerance))
//     text = setting_mismatch_text(m);   // Instance 'arm_top' has length 40 in the layout but 45 in
//                                        // the reference netlist
//
// The reference states what matters: each key of an instance's `settings` is looked up in the
// layout cell's settings, and a setting only the layout has is not reported. A stated value is
//   a number (an integer or a real, never a boolean): equal to the layout's number when
//       |a - b| <= max(relative * max(|a|, |b|), absolute), as Python's math.isclose;
//   {value: V, tol: T}, a mapping of exactly these two keys: V compared as above with T (a finite
//       number, at least 0) in place of the absolute tolerance;
//   anything else: equal by kind and value, sequences item by item and mappings key by key with the
//       same rule (a tuple and a list of equal items are equal, 40 and 40.0 too; true and 1 are not);
//       a layout value that is an object of its own kind (opaque) equals the text of its repr().
// Each comparison is a hashed look-up, so the check is linear in the number of stated settings.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs {

struct SettingTolerance {
  double relative = 1e-9;
  double absolute = 0.0;
};

// Throws ValueError naming `what` for a tolerance that is negative or not finite.
void check_tolerance(double tolerance, std::string_view what);

// One named instance of the layout and the settings of the cell it places: a mapping, or null for a
// cell that has none.
struct InstanceSettings {
  std::string_view name;
  const Value* settings = nullptr;
};

enum class SettingDifference {
  OtherValue,       // both state the setting, with values that are not equal
  MissingInLayout,  // the reference states it, the layout's cell has no setting of that key
};

struct SettingMismatch {
  SettingDifference kind = SettingDifference::OtherValue;
  std::string_view instance;
  const Value* key = nullptr;
  const Value* layout = nullptr;     // null for MissingInLayout
  const Value* reference = nullptr;  // the stated value (V of {value: V, tol: T})
};

// True when `layout` equals the stated `reference` value under `tolerance` (the rule above, without
// the {value, tol} form, which setting_mismatches unwraps).
bool setting_equal(const Value& layout, const Value& reference, const SettingTolerance& tolerance);

// For every instance of `layout` (a name given twice counts once, the first time) that the
// reference's `instances` list with a mapping entry holding `settings`; ordered by instance name in
// text order, then by the reference's order of the keys. Points into both inputs, which must outlive
// the result.
// Throws TypeError when an instance's `settings` is neither a mapping nor null, ValueError for a
// `tol` that is no finite number at least 0; both name the instance and the key.
std::vector<SettingMismatch> setting_mismatches(const Value& reference, std::span<const InstanceSettings> layout,
                                                const SettingTolerance& tolerance);

// OtherValue:      "Instance 'arm_top' has length 40 in the layout but 45 in the reference netlist"
// MissingInLayout: "Instance 'ring_1' has no setting 'gap' in the layout (the reference netlist gives 0.2)"
std::string setting_mismatch_text(const SettingMismatch& m);

}  // namespace photonyx::lvs
