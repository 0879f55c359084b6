/*
 * Compares the settings each placed instance was made with against those the reference states, and
 * words the differences as messages. setting_mismatches walks the layout list, looks each name up
 * in the reference, unwraps any {value, tol} form and hands the pair to setting_equal, which
 * recurses through containers and leaves numbers to numbers_close. Differences are gathered first
 * and cleaned of repeated names afterwards. Results hold pointers and views into both inputs, and
 * setting_mismatch_text reads through them, so the inputs must still be alive and unchanged when
 * the text is made.
 */
#include "core/lvs/settings_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"

namespace photonyx::lvs {
namespace {

// Marks a name whose first position in the layout list has not been found yet; 0 cannot serve,
// being a real position.
constexpr std::uint32_t kUnseen = 0xFFFFFFFFU;

bool is_number(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Real; }

// An integer beyond int64 is compared as the nearest double: settings of that size are counts, for
// which the exact comparison below decides first.
double number_of(const Value& v) {
  if (v.kind() == Kind::Real) return v.as_real();
  if (const auto small = v.as_int64()) return static_cast<double>(*small);
  return std::strtod(v.int_decimal().c_str(), nullptr);
}

// Unequal integers are not rejected at once but go on to the tolerance. For 40 and 45 with
// relative 1e-9 and absolute 0 the limit is 4.5e-8, so the difference of 5 fails; with absolute 5
// the limit is 5 and they count as close.
bool numbers_close(const Value& a, const Value& b, const SettingTolerance& tolerance) {
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) {
    const auto x = a.as_int64();
    const auto y = b.as_int64();
    if (x && y ? *x == *y : a.int_decimal() == b.int_decimal()) return true;
  }
  const double x = number_of(a);
  const double y = number_of(b);
  if (x == y) return true;  // also equal infinities, which the difference below would make NaN
  // Without this an infinity would match every finite number: the difference and the relative
  // limit would both be infinite, and infinity <= infinity holds.
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double difference = std::fabs(x - y);
  return difference <= std::max(tolerance.relative * std::max(std::fabs(x), std::fabs(y)), tolerance.absolute);
}

// {value: V, tol: T}: exactly these two text keys.
const Value* tolerance_form(const Value& stated) {
  const Mapping* m = stated.if_mapping();
  // Size 2 with both keys found leaves no room for a third. A mapping that fails the test is
  // compared as an ordinary value.
  if (m == nullptr || m->size() != 2) return nullptr;
  if (m->find("value") == nullptr) return nullptr;
  return m->find("tol");
}

std::string setting_name(const Value& key) { return key.is_text() ? key.as_text() : repr(key); }

// An opaque value is shown by the same text that setting_equal compares.
std::string shown(const Value& v) { return v.kind() == Kind::Opaque ? v.opaque_text() : repr(v); }

// With a null key the path stops at the settings mapping itself, for errors about the whole of it.
std::string where(std::string_view instance, const Value* key) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string out = "reference netlist: instances.";
  out += python_text_repr(instance);
  out += ".settings";
  if (key != nullptr) {
    out += ".";
    out += setting_name(*key);
  }
  return out;
}

}  // namespace

void check_tolerance(double tolerance, std::string_view what) {
  // The finiteness test is needed for NaN, which is not below 0 and would pass the second test.
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    std::string message(what);
    message += " must be a finite number, at least 0, not ";
    message += python_float_repr(tolerance);
    throw ValueError(message);
  }
}

bool setting_equal(const Value& layout, const Value& reference, const SettingTolerance& tolerance) {
  // Numbers go before the kind test, which would otherwise reject 40 against 40.0.
  if (is_number(layout) && is_number(reference)) return numbers_close(layout, reference, tolerance);
  // An object of the layout library (a cross-section, say) is stated by the text it shows.
  if (layout.kind() == Kind::Opaque && reference.is_text()) return layout.opaque_text() == reference.as_text();
  if (layout.kind() != reference.kind()) return false;
  switch (reference.kind()) {
    case Kind::Sequence: {
      const Sequence& a = layout.as_sequence();
      const Sequence& b = reference.as_sequence();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!setting_equal(a[i], b[i], tolerance)) return false;
      }
      return true;
    }
    case Kind::Mapping: {
      const Mapping& a = layout.as_mapping();
      const Mapping& b = reference.as_mapping();
      if (a.size() != b.size()) return false;
      // Equal sizes and every reference key found mean that the layout has no extra key either;
      // the order of keys plays no part.
      for (const MappingEntry& e : b) {
        const Value* other = a.find(e.key);
        if (other == nullptr || !setting_equal(*other, e.value, tolerance)) return false;
      }
      return true;
    }
    default: return equivalent(layout, reference);
  }
}

std::vector<SettingMismatch> setting_mismatches(const Value& reference, std::span<const InstanceSettings> layout,
                                                const SettingTolerance& tolerance) {
  std::vector<SettingMismatch> out;
  const Mapping* top = reference.if_mapping();
  const Value* instances_value = top == nullptr ? nullptr : top->find("instances");
  const Mapping* instances = instances_value == nullptr ? nullptr : instances_value->if_mapping();
  // A reference without a usable instances mapping states nothing to compare, so the result is
  // empty, not an error.
  if (instances == nullptr || instances->empty()) return out;
  // A name given twice is rare: rather than a set of every name, the mismatches of a name's later
  // occurrences are dropped at the end (there are few mismatches).
  std::vector<std::uint32_t> source;  // per mismatch: the position in `layout` it came from
  for (std::uint32_t position = 0; position < layout.size(); ++position) {
    const InstanceSettings& placed = layout[position];
    const Value* entry = instances->find(placed.name);
    const Mapping* entry_mapping = entry == nullptr ? nullptr : entry->if_mapping();
    const Value* stated = entry_mapping == nullptr ? nullptr : entry_mapping->find("settings");
    // A `settings:` key left empty loads as null and counts as nothing stated.
    if (stated == nullptr || stated->is_none()) continue;
    const Mapping* stated_settings = stated->if_mapping();
    if (stated_settings == nullptr) {
      throw TypeError(where(placed.name, nullptr) + " must be a mapping of setting to value, got " +
                      std::string(kind_phrase(stated->kind())));
    }
    // When the cell has no settings, own stays null and each stated setting is reported as
    // missing.
    const Mapping* own = placed.settings == nullptr ? nullptr : placed.settings->if_mapping();
    for (const MappingEntry& e : *stated_settings) {
      // A fresh copy for each key, so that one setting's tol does not carry over to the next.
      SettingTolerance used = tolerance;
      const Value* value = &e.value;
      if (const Value* tol = tolerance_form(e.value)) {
        if (!is_number(*tol)) {
          throw ValueError(where(placed.name, &e.key) + ": tol must be a finite number, at least 0, not " + repr(*tol));
        }
        // Only the absolute part is replaced. {value: 45, tol: 0.5} accepts 44.6, since 0.4 is
        // within max(4.5e-8, 0.5).
        used.absolute = number_of(*tol);
        check_tolerance(used.absolute, where(placed.name, &e.key) + ": tol");
        value = e.value.as_mapping().find("value");
      }
      const Value* found = own == nullptr ? nullptr : own->find(e.key);
      if (found == nullptr) {
        out.push_back({SettingDifference::MissingInLayout, placed.name, &e.key, nullptr, value});
        source.push_back(position);
      } else if (!setting_equal(*found, *value, used)) {
        out.push_back({SettingDifference::OtherValue, placed.name, &e.key, found, value});
        source.push_back(position);
      }
    }
  }
  if (out.empty()) return out;
  // The first position of each name that has mismatches: only those are looked for.
  std::unordered_map<std::string_view, std::uint32_t> first;
  // Repeated mismatches of one name share a single entry, as emplace leaves an existing key alone.
  for (const SettingMismatch& m : out) first.emplace(m.instance, kUnseen);
  // The whole list is scanned, not just the positions in source, because a name's first occurrence
  // may have matched and left no mismatch.
  for (std::uint32_t position = 0; position < layout.size(); ++position) {
    const auto found = first.find(layout[position].name);
    if (found != first.end() && found->second == kUnseen) found->second = position;
  }
  std::vector<SettingMismatch> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // If a name stands at positions 0 and 3 and only 3 differs, first gives 0 and source 3, so the
    // mismatch is dropped.
    if (first[out[i].instance] == source[i]) kept.push_back(out[i]);
  }
  // Few mismatches: sorting them is cheaper than sorting every instance first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SettingMismatch& a, const SettingMismatch& b) { return a.instance < b.instance; });
  return kept;
}

std::string setting_mismatch_text(const SettingMismatch& m) {
  std::string instance = "Instance ";
  instance += python_text_repr(m.instance);
  // Must be decided before the other wording, which dereferences m.layout, null for a missing
  // setting.
  if (m.kind == SettingDifference::MissingInLayout) {
    return instance + " has no setting " + python_text_repr(setting_name(*m.key)) +
           " in the layout (the reference netlist gives " + shown(*m.reference) + ")";
  }
  return instance + " has " + setting_name(*m.key) + " " + shown(*m.layout) + " in the layout but " +
         shown(*m.reference) + " in the reference netlist";
}

}  // namespace photonyx::lvs
