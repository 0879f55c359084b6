// The table of report categories: the texts the report holds, the keys settings name them by, and
// the selection of the added checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/categories.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using namespace photonyx::testing;

// One row of the table as written out by hand below, so that a change to the real table has to be
// repeated here on purpose. The description is left out; the test only asks that it isn't empty.
struct Row {
  CategoryId id;
  std::string_view name;
  std::string_view key;
  std::uint32_t colour;
  bool in_optical_lvs;
  bool informational;
};

// The report's texts and the pictures' colours are what earlier reports and pictures hold: a row
// that changes here changes every report written from now on.
const std::vector<Row> kExpected = {
    {CategoryId::UnknownInstances, "Unknown Instances", "unknown_instances", 0xFF8C00, true, false},
    {CategoryId::MissingInstances, "Missing Instances", "missing_instances", 0x8000C0, true, false},
    {CategoryId::MissingConnections, "Missing Connections", "missing_connections", 0xE00000, true, false},
    {CategoryId::UnknownConnections, "Unknown Connections", "unknown_connections", 0x0050FF, true, false},
    {CategoryId::NameConflicts, "Name Conflicts", "name_conflicts", 0xB03060, false, false},
    {CategoryId::ComponentMismatches, "Component Mismatches", "component_mismatches", 0xD0008A, false, false},
    {CategoryId::PortMismatches, "Port Mismatches", "port_mismatches", 0x009090, false, false},
    {CategoryId::WidthMismatches, "Width Mismatches", "width_mismatches", 0x8B5A00, false, false},
    {CategoryId::NearMisses, "Near Misses", "near_misses", 0x00A000, false, false},
    {CategoryId::OpenPorts, "Open Ports", "open_ports", 0x00B8D0, false, false},
    {CategoryId::CrowdedJoints, "Crowded Joints", "crowded_joints", 0xB0A000, false, false},
    {CategoryId::CrossSectionMismatches, "Cross-section Mismatches", "cross_section_mismatches", 0xFF70D0, false,
     false},
    {CategoryId::SettingMismatches, "Setting Mismatches", "setting_mismatches", 0x5F7FA0, false, false},
    {CategoryId::RenamedInstances, "Renamed Instances", "renamed_instances", 0x707070, false, true},
};

TEST(Categories, HoldTheReportsCategoriesInItsOrder) {
  // Both sizes are checked fatally before the loop indexes the two tables side by side.
  ASSERT_EQ(categories().size(), kExpected.size());
  ASSERT_EQ(kCategoryCount, kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    const Category& c = categories()[i];
    const Row& want = kExpected[i];
    EXPECT_EQ(c.id, want.id) << i;
    // A category's order is its position in the table, so inserting a row in the middle renumbers
    // those after it.
    EXPECT_EQ(c.order(), i) << want.name;
    EXPECT_EQ(c.name, want.name) << i;
    EXPECT_EQ(c.key, want.key) << want.name;
    EXPECT_EQ(c.colour, want.colour) << want.name;
    EXPECT_EQ(c.in_optical_lvs, want.in_optical_lvs) << want.name;
    EXPECT_EQ(c.informational, want.informational) << want.name;
    EXPECT_FALSE(c.description.empty()) << want.name;
    // Compares addresses: category() must hand out the table's own element, not a copy. The lookup
    // tests below rely on this when they compare pointers.
    EXPECT_EQ(&category(want.id), &c) << want.name;
  }
}

TEST(Categories, AreFoundByTheirKeyOnly) {
  for (const Row& want : kExpected) EXPECT_EQ(find_category(want.key), &category(want.id)) << want.key;
  // The match is exact. The display name, a trailing space, capitals, a mere prefix and a key with
  // something appended all give a null pointer, as does the empty text.
  for (const std::string_view other : {"", "Near Misses", "near_misses ", "NEAR_MISSES", "near", "near_misses_"}) {
    EXPECT_EQ(find_category(other), nullptr) << "'" << other << "'";
  }
}

TEST(Categories, KeysAreListedForMessages) {
  EXPECT_EQ(category_keys_text(),
            "'unknown_instances', 'missing_instances', 'missing_connections', 'unknown_connections', "
            "'name_conflicts', 'component_mismatches', 'port_mismatches', 'width_mismatches', 'near_misses', "
            "'open_ports', 'crowded_joints', 'cross_section_mismatches', 'setting_mismatches', 'renamed_instances'");
}

// Walks the table and not the selection, so the keys come out in table order however the switches
// were set, and two selections can be compared as plain lists.
std::vector<std::string_view> keys_on(const CategorySelection& selection) {
  std::vector<std::string_view> keys;
  for (const Category& c : categories()) {
    if (selection.is_on(c.id)) keys.push_back(c.key);
  }
  return keys;
}

TEST(CategorySelection, BaseHoldsOpticalLvssCategoriesAndAddedEveryCategory) {
  const std::vector<std::string_view> base = {"unknown_instances", "missing_instances", "missing_connections",
                                              "unknown_connections"};
  EXPECT_EQ(keys_on(CategorySelection::base()), base);
  EXPECT_FALSE(CategorySelection::base().any_added());
  // The added selection includes the base: 4 categories of optical_lvs and 10 added ones make all
  // 14. Comparing the size is enough, because keys_on lists a category at most once.
  EXPECT_EQ(keys_on(CategorySelection::added()).size(), kCategoryCount);
  EXPECT_TRUE(CategorySelection::added().any_added());
}

TEST(CategorySelection, SwitchesAnAddedCheckOffByItsKey) {
  CategorySelection selection = CategorySelection::added();
  selection.switch_off("near_misses");
  selection.switch_off("near_misses");  // twice is once
  EXPECT_FALSE(selection.is_on(CategoryId::NearMisses));
  EXPECT_TRUE(selection.is_on(CategoryId::WidthMismatches));
  EXPECT_TRUE(selection.any_added());
  // These nine and near_misses are all the added categories. any_added() stays true until the last
  // one goes, and what remains must equal the base selection.
  for (const std::string_view key :
       {"name_conflicts", "component_mismatches", "port_mismatches", "width_mismatches", "open_ports", "crowded_joints",
        "cross_section_mismatches", "setting_mismatches", "renamed_instances"}) {
    selection.switch_off(key);
  }
  EXPECT_FALSE(selection.any_added());
  EXPECT_EQ(keys_on(selection), keys_on(CategorySelection::base()));
}

TEST(CategorySelection, RefusesKeysOfNoCategoryAndOfTheBaseOnes) {
  struct Case {
    std::string_view key;
    std::vector<std::string_view> message;
  };
  // Three refusals: a display-like spelling with a space, the empty key, and a key that does exist
  // but belongs to the base, which can't be switched off and so gets a message of its own.
  const std::vector<Case> cases = {
      {"near misses",
       {"'near misses' is no check category; the categories are 'unknown_instances', ", "'near_misses'"}},
      {"", {"'' is no check category"}},
      {"missing_connections", {"'missing_connections' is a category of optical_lvs, which is always written"}},
  };
  for (const Case& c : cases) {
    // A fresh selection for each case, so that the count of 14 after the refusal shows that this
    // very call changed nothing.
    CategorySelection selection = CategorySelection::added();
    EXPECT_TRUE(ThrowsWith<ValueError>([&] { selection.switch_off(c.key); }, c.message)) << c.key;
    EXPECT_EQ(keys_on(selection).size(), kCategoryCount) << c.key << ": a refused key changes nothing";
  }
}

using enum CategoryId;

// The steps as the module registers them: the category each writes, in the linker's order.
const std::vector<CategoryId> kRegistered = {NearMisses,    ComponentMismatches,   WidthMismatches,  PortMismatches,
                                             OpenPorts,     NameConflicts,         RenamedInstances, SettingMismatches,
                                             CrowdedJoints, CrossSectionMismatches};

// steps_to_run returns positions in the list it was given, not categories, so the caller can run
// its own steps by index. NameConflicts is the first added category in the table and is registered
// at position 5, hence the leading 5 in the expected orders.
TEST(Steps, RunInTheTablesOrderWhateverOrderTheyWereRegisteredIn) {
  struct Case {
    const char* name;
    std::vector<std::string_view> off;
    std::vector<std::size_t> order;  // positions into kRegistered
  };
  // Switching a check off removes its position without renumbering the others: without near_misses
  // the 0 disappears and the rest of the sequence stays the same.
  const std::vector<Case> cases = {
      {"every added check", {}, {5, 1, 3, 2, 0, 4, 8, 9, 7, 6}},
      {"near misses off", {"near_misses"}, {5, 1, 3, 2, 4, 8, 9, 7, 6}},
      {"only the layout's own",
       {"component_mismatches", "port_mismatches", "setting_mismatches"},
       {5, 2, 0, 4, 8, 9, 6}},
      {"all off",
       {"name_conflicts", "component_mismatches", "port_mismatches", "width_mismatches", "near_misses", "open_ports",
        "crowded_joints", "cross_section_mismatches", "setting_mismatches", "renamed_instances"},
       {}},
  };
  for (const Case& c : cases) {
    CategorySelection selection = CategorySelection::added();
    for (const std::string_view key : c.off) selection.switch_off(key);
    EXPECT_EQ(steps_to_run(kRegistered, selection), c.order) << c.name;
  }
  // The base categories have no step among the registered ones, so a base selection leaves nothing
  // to run.
  EXPECT_TRUE(steps_to_run(kRegistered, CategorySelection::base()).empty());
}

TEST(Steps, MustCoverEveryAddedCategoryOnceAndNoBaseOne) {
  struct Case {
    const char* name;
    std::vector<CategoryId> steps;
    std::vector<std::string_view> message;  // empty: accepted
  };
  // Each refused list differs from a complete one in a single way, apart from the empty list.
  // There all ten are missing and the message names Name Conflicts, the first added category in
  // table order.
  const std::vector<Case> cases = {
      {"one each", kRegistered, {}},
      {"one each, in the table's order",
       {NameConflicts, ComponentMismatches, PortMismatches, WidthMismatches, NearMisses, OpenPorts, CrowdedJoints,
        CrossSectionMismatches, SettingMismatches, RenamedInstances},
       {}},
      {"a category without its step",
       {NameConflicts, ComponentMismatches, PortMismatches, WidthMismatches, OpenPorts, CrowdedJoints,
        CrossSectionMismatches, SettingMismatches, RenamedInstances},
       {"the added category 'Near Misses' needs exactly one check step, not 0"}},
      {"two steps of one category",
       {NameConflicts, ComponentMismatches, PortMismatches, WidthMismatches, NearMisses, OpenPorts, CrowdedJoints,
        CrossSectionMismatches, SettingMismatches, RenamedInstances, WidthMismatches},
       {"the added category 'Width Mismatches' needs exactly one check step, not 2"}},
      {"a step of a base category",
       {NameConflicts, ComponentMismatches, PortMismatches, WidthMismatches, NearMisses, OpenPorts, CrowdedJoints,
        CrossSectionMismatches, SettingMismatches, RenamedInstances, MissingConnections},
       {"the category 'Missing Connections' is one of optical_lvs's", "yet 1 added check step(s) write it"}},
      {"no step at all", {}, {"the added category 'Name Conflicts' needs exactly one check step, not 0"}},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(check_steps_cover_categories(c.steps)) << c.name;
    } else {
      // A wrong set of steps raises RuntimeError, whereas a wrong key or level in the settings
      // raises ValueError.
      EXPECT_TRUE(ThrowsWith<RuntimeError>([&] { check_steps_cover_categories(c.steps); }, c.message)) << c.name;
    }
  }
}

TEST(Severity, DefaultsToErrorForMismatchesAndWarningForInformationalCategories) {
  const SeverityLevels levels;
  for (const Category& c : categories()) {
    // Renamed Instances is the only informational row, so it alone starts as a warning and the
    // other 13 start as errors.
    EXPECT_EQ(levels.of(c.id), c.informational ? Severity::Warning : Severity::Error) << c.name;
    EXPECT_EQ(default_severity(c), levels.of(c.id)) << c.name;
  }
  EXPECT_EQ(severity_names_text(), "'error', 'warning', 'ignore'");
}

TEST(Severity, IsSetByKeyAndIgnoreSwitchesTheCheckOff) {
  SeverityLevels levels;
  levels.set("near_misses", "warning");
  levels.set("width_mismatches", "ignore");
  // A base category may be lowered to a warning; only ignore is refused for it, as the next test
  // shows.
  levels.set("unknown_instances", "warning");
  levels.set("setting_mismatches", "ignore");
  levels.set("setting_mismatches", "error");  // the last one given wins
  EXPECT_EQ(levels.of(NearMisses), Severity::Warning);
  EXPECT_EQ(levels.of(WidthMismatches), Severity::Ignore);
  EXPECT_EQ(levels.of(UnknownInstances), Severity::Warning);
  EXPECT_EQ(levels.of(SettingMismatches), Severity::Error);
  CategorySelection selection = CategorySelection::added();
  // Setting a level does not touch any selection; the ignored categories are switched off only by
  // this call, so it has to come after the last set(). setting_mismatches went from ignore back to
  // error before it and therefore stays on, and a warning keeps its check running.
  levels.switch_off_ignored(selection);
  EXPECT_FALSE(selection.is_on(WidthMismatches));
  EXPECT_TRUE(selection.is_on(NearMisses));
  EXPECT_TRUE(selection.is_on(SettingMismatches));
  EXPECT_TRUE(selection.is_on(UnknownInstances));
}

TEST(Severity, RefusesUnknownKeysAndLevelsListingTheValidOnes) {
  struct Case {
    std::string_view key;
    std::string_view level;
    std::vector<std::string_view> message;
  };
  // Key and level are checked separately, and a level must match in case too, so Error is refused.
  // In the last case both are valid on their own but not together: ignore would switch off a check
  // that always runs.
  const std::vector<Case> cases = {
      {"near misses", "warning", {"'near misses' is no check category; the categories are 'unknown_instances', "}},
      {"near_misses",
       "warn",
       {"'warn' is no severity level for 'near_misses'; the levels are 'error', 'warning', "
        "'ignore'"}},
      {"near_misses", "Error", {"'Error' is no severity level"}},
      {"missing_instances",
       "ignore",
       {"'missing_instances' is a category of optical_lvs, which is always checked: its level is 'error' or "
        "'warning'"}},
  };
  for (const Case& c : cases) {
    SeverityLevels levels;
    EXPECT_TRUE(ThrowsWith<ValueError>([&] { levels.set(c.key, c.level); }, c.message)) << c.key;
    // Looks at all categories, not just the one named, so a refused call that had already stored a
    // level anywhere would show.
    for (const Category& cat : categories()) EXPECT_EQ(levels.of(cat.id), default_severity(cat)) << c.key;
  }
}

}  // namespace
