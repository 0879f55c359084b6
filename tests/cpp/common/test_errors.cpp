#include <gtest/gtest.h>

#include "core/common/errors.hpp"

TEST(Errors, KeyErrorCarriesKeyAndMessage) {
  try {
    throw photonyx::KeyError("nets", "reference netlist has no 'nets' entry");
  } catch (const photonyx::Error& e) {
    EXPECT_STREQ(e.what(), "reference netlist has no 'nets' entry");
    EXPECT_EQ(dynamic_cast<const photonyx::KeyError&>(e).key(), "nets");
    EXPECT_EQ(e.node(), nullptr);
  }
}

// A handler that knows only Error adds the place and rethrows: the caller above still catches the
// error's own type, with its own fields, and the message has the place in front.
TEST(Errors, ThePlaceGoesBeforeTheMessageWhateverTheType) {
  const auto locate_and_rethrow = [](auto&& raise) {
    try {
      raise();
    } catch (photonyx::Error& e) {
      if (const photonyx::NodePath* node = e.node()) {
        e.set_where("ref.yml:" + std::to_string(node->size()) + ":1: ");
        e.set_where("ref.yml:" + std::to_string(node->size() + 1) + ":1: ");  // replaces, does not pile up
      }
      throw;
    }
  };
  try {
    locate_and_rethrow([] { throw photonyx::at_node(photonyx::KeyError("p1", "nets[3] has no 'p1'"), {1, 3}); });
    FAIL() << "no error";
  } catch (const photonyx::KeyError& e) {
    EXPECT_STREQ(e.what(), "ref.yml:3:1: nets[3] has no 'p1'");
    EXPECT_EQ(e.key(), "p1");
    ASSERT_NE(e.node(), nullptr);
    EXPECT_EQ(*e.node(), (photonyx::NodePath{1, 3}));
    const photonyx::KeyError copy = e;  // copies keep the place and the node
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_EQ(*copy.node(), *e.node());
  }
  EXPECT_THROW(locate_and_rethrow([] { throw photonyx::at_node(photonyx::IndexError("short"), {}); }),
               photonyx::IndexError);
  // Without a node the message stays as it was.
  try {
    locate_and_rethrow([] { throw photonyx::TypeError("no node"); });
    FAIL() << "no error";
  } catch (const photonyx::TypeError& e) {
    EXPECT_STREQ(e.what(), "no node");
  }
}
