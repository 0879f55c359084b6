// The report categories of the optical LVS check, as data: the one place a category is named.
//
// Each category the check writes is one row of a table, in the order the report holds them:
//   name            the report's text of it, e.g. "Near Misses"
//   key             a stable snake-case key, e.g. "near_misses", by which settings name it
//   description     what an item of it stands for, as the docstrings and the docs list it
//   colour          0xRRGGBB: the colour a picture of the report draws its markers in
//   in_optical_lvs  optical_lvs writes it (the four base categories, always created); the others
//                   are the added checks of full_optical_lvs, each created only when it holds items
//   informational   its items are shown but do not fail the check
// The report writer, the command's table and exit status, the picture's colours and the docs' lists
// all read this table; Python sees it as photonyx.core.lvs_checks.CATEGORIES.
//
//   const Category& near = category(CategoryId::NearMisses);   // near.name == "Near Misses"
//   for (const Category& c : categories()) ...                  // in report order
//   const Category* found = find_category("near_misses");       // null for a key that is none
//
//   CategorySelection selection = CategorySelection::added();   // every added check on
//   selection.switch_off("near_misses");                        // ValueError for an unknown key
//   if (selection.is_on(CategoryId::NearMisses)) ...
//
// A new category is a value of CategoryId and a row of the table (categories.cpp), at the same
// position; the compiler checks that the two agree and that every key is snake case and unique.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace photonyx::lvs {

// In report order: the value is the row's position in the table.
enum class CategoryId : std::uint8_t {
  UnknownInstances,
  MissingInstances,
  MissingConnections,
  UnknownConnections,
  NameConflicts,
  ComponentMismatches,
  PortMismatches,
  WidthMismatches,
  NearMisses,
  OpenPorts,
  CrowdedJoints,
  CrossSectionMismatches,
  SettingMismatches,
  RenamedInstances,
};

inline constexpr std::size_t kCategoryCount = 14;

struct Category {
  CategoryId id;
  std::string_view name;
  std::string_view key;
  std::string_view description;
  std::uint32_t colour;
  bool in_optical_lvs;
  bool informational;

  // The row's position in the table: the report's order.
  constexpr std::size_t order() const noexcept { return static_cast<std::size_t>(id); }
};

// Every category, in report order.
std::span<const Category> categories() noexcept;
const Category& category(CategoryId id) noexcept;
// The category with that key, or null.
const Category* find_category(std::string_view key) noexcept;

// Which added checks run: each is on or off by its category's key. The base categories are not
// checks of their own (optical_lvs's comparison writes them) and are always on.
class CategorySelection {
 public:
  // Only the base categories: what optical_lvs writes.
  static CategorySelection base() noexcept;
  // The base categories and every added check.
  static CategorySelection added() noexcept;

  bool is_on(CategoryId id) const noexcept { return on_.test(static_cast<std::size_t>(id)); }
  // True when any added check is on.
  bool any_added() const noexcept;
  // Throws ValueError for a key that names no category, or one of the base categories.
  void switch_off(std::string_view key);
  void switch_on(CategoryId id) noexcept { on_.set(static_cast<std::size_t>(id)); }

 private:
  std::bitset<kCategoryCount> on_;
};

// "'unknown_instances', 'missing_instances', ...": every key, quoted, in report order.
std::string category_keys_text();

// How much a category's items count:
//   error    they fail the check (the exit status of `photonyx lvs`): every mismatch category's default;
//   warning  they are reported and shown but do not fail it: an informational category's default;
//   ignore   the category is not checked and the report has none of it; only an added check's
//            category can be ignored (optical_lvs's comparison always writes its four).
enum class Severity : std::uint8_t { Error, Warning, Ignore };

// "error", "warning", "ignore".
std::string_view severity_name(Severity severity) noexcept;
// "'error', 'warning', 'ignore'".
std::string severity_names_text();
Severity default_severity(const Category& c) noexcept;

// A level for every category, the defaults until set:
//   SeverityLevels levels;
//   levels.set("near_misses", "warning");     // ValueError for an unknown key or level
//   levels.set("crowded_joints", "ignore");
//   CategorySelection selection = CategorySelection::added();
//   levels.switch_off_ignored(selection);    // the ignored checks do not run
class SeverityLevels {
 public:
  SeverityLevels() noexcept;

  Severity of(CategoryId id) const noexcept { return levels_[static_cast<std::size_t>(id)]; }
  // Throws ValueError naming the valid keys for a key that names no category, the valid levels for
  // a level that is none, and saying why for "ignore" of one of optical_lvs's categories.
  void set(std::string_view key, std::string_view level);
  void switch_off_ignored(CategorySelection& selection) const;

 private:
  std::array<Severity, kCategoryCount> levels_;
};

// The added checks are steps, each writing one category (modules/lvs/check_step.hpp); these two
// decide, from the category of each step in the order the steps were registered, which run and
// whether they are complete.
//
// Positions into `step_categories` of the steps to run: those whose category `selection` switches
// on, in the table's order.
std::vector<std::size_t> steps_to_run(std::span<const CategoryId> step_categories, const CategorySelection& selection);
// Throws RuntimeError unless every added category has exactly one step and no base category has
// one, naming the first category in the table's order that is wrong.
void check_steps_cover_categories(std::span<const CategoryId> step_categories);

}  // namespace photonyx::lvs
