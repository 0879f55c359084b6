/*
 * Holds the constant table of report categories and answers from it: lookup by id or key, default
 * severity, which checks are on and which steps run. A row's position is also its id, its bit in a
 * CategorySelection and its slot in a SeverityLevels, and compile-time assertions keep these in
 * agreement. Settings arrive as text: SeverityLevels::set checks and stores them,
 * switch_off_ignored turns ignored levels into cleared bits, and steps_to_run turns the remaining
 * bits into an ordered list of step positions. The state that changes lives in the callers'
 * SeverityLevels and CategorySelection objects.
 */
#include "core/lvs/categories.hpp"

#include <array>

#include "core/common/errors.hpp"

namespace photonyx::lvs {
namespace {

// The colours are chosen to stay apart from one another on a white picture and from the layers a
// layout view draws in; Missing Instances has no marker (the layout lacks the instance) but keeps
// a colour for the legend.
constexpr std::array<Category, kCategoryCount> kCategories = {{
    {CategoryId::UnknownInstances, "Unknown Instances", "unknown_instances",
     "a named instance of the layout that the reference netlist's `instances` do not list", 0xFF8C00, true, false},
    {CategoryId::MissingInstances, "Missing Instances", "missing_instances",
     "an entry of the reference netlist's `instances` that is no instance of the layout", 0x8000C0, true, false},
    {CategoryId::MissingConnections, "Missing Connections", "missing_connections",
     "a connection of the reference netlist's `nets` that the layout does not make", 0xE00000, true, false},
    {CategoryId::UnknownConnections, "Unknown Connections", "unknown_connections",
     "a connection of the layout that the reference netlist's `nets` do not list", 0x0050FF, true, false},
    {CategoryId::NameConflicts, "Name Conflicts", "name_conflicts",
     "a named instance or cell port whose name holds a comma, or a name two named instances share: its "
     "endpoints cannot be told apart",
     0xB03060, false, false},
    {CategoryId::ComponentMismatches, "Component Mismatches", "component_mismatches",
     "an instance both sides hold whose `component` differs (another name, or a value of another kind)", 0xD0008A,
     false, false},
    {CategoryId::PortMismatches, "Port Mismatches", "port_mismatches",
     "a cell port on another partner, only in the layout, or only in the reference (when the reference has "
     "`ports`)",
     0x009090, false, false},
    {CategoryId::WidthMismatches, "Width Mismatches", "width_mismatches",
     "two ports the extraction joined whose widths differ", 0x8B5A00, false, false},
    {CategoryId::NearMisses, "Near Misses", "near_misses",
     "two ports of different instances that no net joins but that lie within the tolerance of each other, or meet "
     "at one point without facing each other",
     0x00A000, false, false},
    {CategoryId::OpenPorts, "Open Ports", "open_ports",
     "an optical port of an instance, named or not, that meets nothing and is no port of the cell, unless the "
     "reference states its path as open ({p1: ERROR_NO_CONNECTION, p2: 'a,o1'})",
     0x00B8D0, false, false},
    {CategoryId::CrowdedJoints, "Crowded Joints", "crowded_joints",
     "three or more instance ports on one point (within one database unit), whatever their directions", 0xB0A000, false,
     false},
    {CategoryId::CrossSectionMismatches, "Cross-section Mismatches", "cross_section_mismatches",
     "two ports the extraction joined whose widths are equal but whose layers (or cross-sections, where the host "
     "names them) differ",
     0xFF70D0, false, false},
    {CategoryId::SettingMismatches, "Setting Mismatches", "setting_mismatches",
     "a setting of an instance both sides hold that the reference's `settings` give otherwise, or that the "
     "layout's cell lacks",
     0x5F7FA0, false, false},
    {CategoryId::RenamedInstances, "Renamed Instances", "renamed_instances",
     "a layout instance that the matching by topology paired with a reference instance of another name "
     "(informational)",
     0x707070, false, true},
}};

// Underscores at either end are ruled out first, so the look back at key[i - 1] never happens at i
// = 0. "near_misses" passes, "near__misses" fails at its second underscore and "Near" fails at its
// capital.
constexpr bool is_snake_case(std::string_view key) {
  if (key.empty() || key.front() == '_' || key.back() == '_') return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && !(c == '_' && key[i - 1] != '_')) return false;
  }
  // A digit may stand inside a key but not start it: "2d_ports" gets through the loop and is
  // refused here.
  return key.front() >= 'a' && key.front() <= 'z';
}

// category() indexes the table by id, while levels and selection bits are indexed by order(), so a
// misplaced row would give one category another's text and settings. A forgotten row is caught
// too: the array's tail is then zero-filled, and id 0 does not match position 13.
constexpr bool rows_agree_with_ids() {
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (kCategories[i].order() != i) return false;
  }
  return true;
}

constexpr bool names_and_keys_are_unique() {
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (!is_snake_case(kCategories[i].key) || kCategories[i].name.empty()) return false;
    // Looking only at earlier rows compares each pair once. find_category returns the first match,
    // so the second of two rows with one key could never be reached by it.
    for (std::size_t j = 0; j < i; ++j) {
      if (kCategories[i].key == kCategories[j].key || kCategories[i].name == kCategories[j].name) return false;
    }
  }
  return true;
}

// The base categories come first: optical_lvs's report is a prefix of full_optical_lvs's.
constexpr bool base_categories_come_first() {
  // Turns true at the first row that is not a base category; a base row after that fails. Base,
  // base, added is accepted, while base, added, base is refused at the third row.
  bool added_seen = false;
  for (const Category& c : kCategories) {
    if (c.in_optical_lvs && added_seen) return false;
    added_seen = added_seen || !c.in_optical_lvs;
  }
  return true;
}

// Evaluated while compiling, so a bad edit of the table stops the build and nothing is checked at
// run time.
static_assert(rows_agree_with_ids(), "each row of kCategories stands at the position of its CategoryId");
static_assert(names_and_keys_are_unique(), "category keys are snake case, and names and keys unique");
static_assert(base_categories_come_first(), "optical_lvs's categories come before the added ones");

}  // namespace

// The span views the static table, so it and the texts in its rows stay valid for the whole run.
std::span<const Category> categories() noexcept { return kCategories; }

// There is no range check: id must be one of the enumerators, since a value of 14 or more would
// index past the table.
const Category& category(CategoryId id) noexcept { return kCategories[static_cast<std::size_t>(id)]; }

// The comparison is exact, so the display name "Near Misses" gives null where "near_misses" gives
// row 8. The pointer leads into the static table and is not the caller's to free.
const Category* find_category(std::string_view key) noexcept {
  for (const Category& c : kCategories) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

std::string category_keys_text() {
  std::string out;
  for (const Category& c : kCategories) {
    if (!out.empty()) out += ", ";
    out += "'";
    out += c.key;
    out += "'";
  }
  return out;
}

// SeverityLevels::set matches its text against these words, so changing one here changes both what
// is accepted and what the messages list.
std::string_view severity_name(Severity severity) noexcept {
  switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Ignore: return "ignore";
  }
  // Reached only by a value outside the three enumerators, which then reads as the strictest
  // level.
  return "error";
}

namespace {
// SeverityLevels::set tries the levels in this list, so a new Severity needs an entry here as well
// as a case in severity_name before it can be set.
constexpr std::array<Severity, 3> kSeverities = {Severity::Error, Severity::Warning, Severity::Ignore};
}  // namespace

std::string severity_names_text() {
  std::string out;
  for (const Severity s : kSeverities) {
    if (!out.empty()) out += ", ";
    out += "'";
    out += severity_name(s);
    out += "'";
  }
  return out;
}

// RenamedInstances is the one row marked informational, so it starts at Warning and the other
// thirteen at Error.
Severity default_severity(const Category& c) noexcept { return c.informational ? Severity::Warning : Severity::Error; }

SeverityLevels::SeverityLevels() noexcept : levels_{} {
  for (const Category& c : kCategories) levels_[c.order()] = default_severity(c);
}

// The key is checked before the level, so when both are wrong the message is about the key. The
// slot is written after the checks, so a throw leaves the levels as they were. For "near_misses"
// and "warning", row 8 is found and levels_[8] becomes Warning.
void SeverityLevels::set(std::string_view key, std::string_view level) {
  const Category* c = find_category(key);
  if (c == nullptr) {
    throw ValueError("'" + std::string(key) + "' is no check category; the categories are " + category_keys_text());
  }
  for (const Severity s : kSeverities) {
    if (severity_name(s) != level) continue;
    // An ignored level later becomes a call of switch_off, which refuses base categories. Refusing
    // here reports the problem at the setting that caused it.
    if (s == Severity::Ignore && c->in_optical_lvs) {
      throw ValueError("'" + std::string(key) +
                       "' is a category of optical_lvs, which is always checked: its level is 'error' or 'warning'");
    }
    levels_[c->order()] = s;
    return;
  }
  throw ValueError("'" + std::string(level) + "' is no severity level for '" + std::string(key) + "'; the levels are " +
                   severity_names_text());
}

// This only clears bits: a check that is already off stays off, whatever its level. switch_off
// would throw for a base category, but set() never stores Ignore for one and no default is Ignore.
void SeverityLevels::switch_off_ignored(CategorySelection& selection) const {
  for (const Category& c : kCategories) {
    if (of(c.id) == Severity::Ignore) selection.switch_off(c.key);
  }
}

CategorySelection CategorySelection::base() noexcept {
  CategorySelection s;
  // With the present table this sets bits 0 to 3 and leaves bits 4 to 13 clear.
  for (const Category& c : kCategories) s.on_.set(c.order(), c.in_optical_lvs);
  return s;
}

CategorySelection CategorySelection::added() noexcept {
  CategorySelection s;
  s.on_.set();
  return s;
}

bool CategorySelection::any_added() const noexcept {
  for (const Category& c : kCategories) {
    // Base bits are passed over because both starting selections have them on, so they say nothing
    // about added checks.
    if (!c.in_optical_lvs && is_on(c.id)) return true;
  }
  return false;
}

void CategorySelection::switch_off(std::string_view key) {
  const Category* c = find_category(key);
  if (c == nullptr) {
    throw ValueError("'" + std::string(key) + "' is no check category; the categories are " + category_keys_text());
  }
  if (c->in_optical_lvs) {
    throw ValueError("'" + std::string(key) + "' is a category of optical_lvs, which is always written");
  }
  // Switching off a category twice is no error; switch_on, which takes the id, puts it back.
  on_.reset(c->order());
}

// The outer loop walks the table, so the result follows report order and not registration order.
// With steps {OpenPorts, NearMisses} and both on, it is {1, 0}, because NearMisses is row 8 and
// OpenPorts row 9. Steps sharing a category would keep their registration order.
std::vector<std::size_t> steps_to_run(std::span<const CategoryId> step_categories, const CategorySelection& selection) {
  std::vector<std::size_t> order;
  for (const Category& c : kCategories) {
    if (c.in_optical_lvs || !selection.is_on(c.id)) continue;
    for (std::size_t i = 0; i < step_categories.size(); ++i) {
      if (step_categories[i] == c.id) order.push_back(i);
    }
  }
  return order;
}

// Steps are counted per category, so a missing step and a doubled one are both found. With no
// steps at all, the four base rows pass with a count of 0 and the first throw names 'Name
// Conflicts'.
void check_steps_cover_categories(std::span<const CategoryId> step_categories) {
  for (const Category& c : kCategories) {
    std::size_t count = 0;
    for (const CategoryId id : step_categories) {
      if (id == c.id) ++count;
    }
    const std::string name(c.name);
    if (c.in_optical_lvs && count != 0) {
      throw RuntimeError("the category '" + name + "' is one of optical_lvs's, written by its comparison, yet " +
                         std::to_string(count) + " added check step(s) write it");
    }
    if (!c.in_optical_lvs && count != 1) {
      throw RuntimeError("the added category '" + name + "' needs exactly one check step, not " +
                         std::to_string(count));
    }
  }
}

}  // namespace photonyx::lvs
