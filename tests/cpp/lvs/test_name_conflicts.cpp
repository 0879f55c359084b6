// Names that make endpoints ambiguous: commas in instance and cell port names, one name on two
// instances.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/lvs/name_conflicts.hpp"

namespace {

using namespace photonyx::lvs;

// Runs name_conflicts on lists of instance names and cell port names and compares each conflict's
// text together with the indices of the instances it concerns. Found pairs the two so that a case
// can state them side by side, and its defaulted equality lets whole vectors be compared, order
// included.
struct Found {
  std::string text;
  std::vector<std::uint32_t> instances;
  friend bool operator==(const Found&, const Found&) = default;
};

// Position in names is the instance index, so an unnamed instance has to stay in the list as
// nullopt; dropping it would shift the indices after it.
std::vector<Found> found(const std::vector<std::optional<std::string>>& names, const std::vector<std::string>& ports) {
  std::vector<Found> out;
  for (const NameConflict& c : name_conflicts(names, ports)) out.push_back({name_conflict_text(c), c.instances});
  return out;
}

TEST(NameConflicts, CommasAndSharedNames) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> instances;
    std::vector<std::string> ports;
    std::vector<Found> expected;
  };
  // One name can raise two conflicts: 'x,y' on three instances gives the comma conflict first and
  // the shared name second, each listing {0, 1, 2}. A cell port conflict carries no instance
  // indices, and a port listed twice, such as 'in,1', is reported once.
  const std::vector<Case> cases = {
      {"plain names", {"a", "b", std::nullopt, std::nullopt}, {"o1", "o2"}, {}},
      {"a comma in an instance name",
       {"a", "a,b"},
       {},
       {{"Instance name 'a,b' holds a comma: its endpoints cannot be told apart", {1}}}},
      {"two instances of one name, in their order, after a name that sorts first",
       {"arm", "zz,1", "arm", "b"},
       {},
       {{"2 instances are named 'arm'", {0, 2}},
        {"Instance name 'zz,1' holds a comma: its endpoints cannot be told apart", {1}}}},
      {"three of one name with a comma: both",
       {"x,y", "x,y", "x,y"},
       {},
       {{"Instance name 'x,y' holds a comma: its endpoints cannot be told apart", {0, 1, 2}},
        {"3 instances are named 'x,y'", {0, 1, 2}}}},
      {"unnamed instances share no name", {std::nullopt, std::nullopt}, {}, {}},
      {"the empty name twice", {"", ""}, {}, {{"2 instances are named ''", {0, 1}}}},
      {"a comma in a cell port, named once",
       {"a"},
       {"in,1", "out", "in,1"},
       {{"Port name 'in,1' of the cell holds a comma: it cannot be told from an endpoint", {}}}},
      {"a name quoted as the report quotes it",
       {"it's,", "ok"},
       {},
       {{"Instance name \"it's,\" holds a comma: its endpoints cannot be told apart", {0}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.instances, c.ports), c.expected) << c.name;
}

}  // namespace
