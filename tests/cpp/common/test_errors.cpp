#include <gtest/gtest.h>

#include "core/common/errors.hpp"

TEST(Errors, KeyErrorCarriesKeyAndMessage) {
  try {
    throw photonyx::KeyError("nets", "reference netlist has no 'nets' entry");
  } catch (const photonyx::Error& e) {
    EXPECT_STREQ(e.what(), "reference netlist has no 'nets' entry");
    EXPECT_EQ(dynamic_cast<const photonyx::KeyError&>(e).key(), "nets");
  }
}
