// The reference netlist read from a file: the values of a good file, and the place that each
// normalisation error puts before its message, for every node it can name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/ref_netlist.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::testing;

TEST_F(TempDir, ReferenceNormalisationErrorsNameTheNode) {
  struct Case {
    std::string text;
    std::string where;  // "path:line:column: " after the file's path
  };
  const std::vector<Case> type_errors = {
      {"- a\n", ":1:1: "},
      {"# c\ninstances: [a]\nnets: []\n", ":2:12: "},
      {"instances: {a: 1}\nnets: {}\n", ":2:7: "},
      {"instances: {}\nnets:\n  - {p1: a, p2: b}\n  - [a, b]\n", ":4:5: "},
      {"instances: {}\nnets:\n  - {p1: a, p2: 1}\n", ":3:5: "},  // values that cannot be sorted
      {"instances: {a: 1, 2: b}\nnets: []\n", ":1:12: "},        // keys that cannot be sorted
  };
  for (const Case& c : type_errors) {
    const std::string path = write("ref.yml", c.text);
    EXPECT_TRUE(ThrowsWith<photonyx::TypeError>([&] { (void)photonyx::lvs::load_ref_netlist(path); }, {path + c.where}))
        << c.text;
  }
  const std::string no_nets = write("no_nets.yml", "instances: {}\n");
  EXPECT_TRUE(ThrowsWith<photonyx::KeyError>([&] { (void)photonyx::lvs::load_ref_netlist(no_nets); },
                                             {no_nets + ":1:1: ", "'nets'"}));
  const std::string short_net = write("short.yml", "instances: {}\nnets:\n  - {p1: a, p2: b}\n  - {p1: a}\n");
  EXPECT_TRUE(ThrowsWith<photonyx::IndexError>([&] { (void)photonyx::lvs::load_ref_netlist(short_net); },
                                               {short_net + ":4:5: "}));
  const std::string good = write("good.yml", "instances: {b: 1, a: 2}\nnets: [{x: b, y: a}]\nports: []\n");
  EXPECT_EQ(photonyx::lvs::load_ref_netlist(good), M({{"instances", M({{"a", I(2)}, {"b", I(1)}})},
                                                      {"nets", S({M({{"p1", T("a")}, {"p2", T("b")}})})},
                                                      {"ports", S({})}}));
}

// The whole message: the place, then the normaliser's own text unchanged.
TEST_F(TempDir, ReferenceErrorMessagesAreThePlaceThenTheNormalisersText) {
  const std::string path = write("ref.yml", "instances: {}\nnets:\n  - {p1: a, p2: b}\n  - {p1: 1, p2: 2}\n");
  try {
    (void)photonyx::lvs::load_ref_netlist(path);
    FAIL() << "no error";
  } catch (const photonyx::TypeError& e) {
    // Each net sorts by itself; the two nets' value lists do not: the fault is the 'nets' value.
    EXPECT_EQ(std::string(e.what()),
              path +
                  ":3:3: reference netlist: nets[1] and nets[0] cannot be sorted against each other: "
                  "cannot order an integer 1 against a text 'a'");
  }
  const std::string empty = write("empty.yml", "");
  EXPECT_TRUE(ThrowsWith<photonyx::TypeError>([&] { (void)photonyx::lvs::load_ref_netlist(empty); },
                                              {empty + ":1:1: reference netlist must be a mapping with 'instances' and "
                                                       "'nets', got None (an empty document loads as None)"}));
  const std::string no_instances = write("no_instances.yml", "\n\nnets: []\n");
  try {
    (void)photonyx::lvs::load_ref_netlist(no_instances);
    FAIL() << "no error";
  } catch (const photonyx::KeyError& e) {
    EXPECT_EQ(e.key(), "instances");
    EXPECT_EQ(std::string(e.what()), no_instances + ":3:1: reference netlist has no 'instances' entry");
  }
}

// Nodes the reader keeps no mark of take the mark of the nearest node above: the elements of a
// 'nets' that a merge key brought in name the 'nets' value, here the anchored sequence, which
// starts at its anchor.
TEST_F(TempDir, ReferenceErrorsInMergedNetsNameTheNets) {
  const std::string path =
      write("merged.yml", "base: &nets\n  - {p1: a, p2: b}\n  - {p1: a}\ninstances: {}\n<<: {nets: *nets}\n");
  EXPECT_TRUE(
      ThrowsWith<photonyx::IndexError>([&] { (void)photonyx::lvs::load_ref_netlist(path); }, {path + ":1:7: "}));
}

}  // namespace
