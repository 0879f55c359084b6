// The order the cell queue hands cells out in, and its one rule: two cells with the same files
// (the same key) are never being built at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/batch/cell_queue.hpp"
#include "core/common/errors.hpp"
#include "test_support.hpp"

namespace {

using photonyx::batch::CellQueue;

// Hands the cells of `keys` out to `capacity` builders, the oldest cell being built finishing
// first whenever none may start, and returns the order they started in. Fails the test if two
// cells with one key are ever built at once.
std::vector<std::size_t> start_order(const std::vector<std::string>& keys, std::size_t capacity) {
  CellQueue queue([&](std::size_t i) { return keys.at(i); });
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(queue.add(), i);
  std::vector<std::size_t> started;
  std::deque<std::size_t> building;
  std::map<std::string, int> at_once;
  while (queue.pending() || !building.empty()) {
    while (building.size() < capacity) {
      const std::optional<std::size_t> next = queue.next();
      if (!next) break;
      queue.building(*next);
      EXPECT_EQ(++at_once[keys[*next]], 1) << "two cells with key " << keys[*next] << " at once";
      started.push_back(*next);
      building.push_back(*next);
    }
    if (building.empty()) {
      ADD_FAILURE() << "cells are pending, but none may start with nothing building";
      break;
    }
    queue.done(building.front());
    --at_once[keys[building.front()]];
    building.pop_front();
  }
  return started;
}

struct QueueCase {
  std::vector<std::string> keys;
  std::size_t capacity;
  std::vector<std::size_t> started;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
  *os << "capacity " << c.capacity << ", keys {";
  for (const std::string& key : c.keys) *os << key << " ";
  *os << "}";
}

class QueueOrder : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueOrder, TwinsWaitAndThenGoFirst) {
  EXPECT_EQ(start_order(GetParam().keys, GetParam().capacity), GetParam().started);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueOrder,
    ::testing::Values(
        // Distinct files: the given order, whatever the capacity.
        QueueCase{{"a", "b", "c", "d"}, 1, {0, 1, 2, 3}}, QueueCase{{"a", "b", "c", "d"}, 3, {0, 1, 2, 3}},
        // One builder never holds anything back: nothing else is building when it asks.
        QueueCase{{"a", "a", "a", "b"}, 1, {0, 1, 2, 3}},
        // "./a" after "a": held back while "a" builds, "b" goes past it, and it goes first once "a" is done.
        QueueCase{{"a", "a", "b"}, 3, {0, 2, 1}}, QueueCase{{"a", "a", "b", "c"}, 2, {0, 2, 1, 3}},
        // Three of one kind go one after the other, in their order; the others fill in.
        QueueCase{{"a", "a", "a", "b", "c"}, 3, {0, 3, 4, 1, 2}},
        // Two held back with different keys leave in the order they were held back.
        QueueCase{{"a", "b", "a", "b", "c"}, 4, {0, 1, 4, 2, 3}}));

// Keys of the cells "a", "./a" (the same files), "b", ..., counting how often they are asked for.
struct Keys {
  std::vector<std::string> keys;
  int asked = 0;
  std::function<std::string(std::size_t)> of() {
    return [this](std::size_t i) {
      ++asked;
      return keys.at(i);
    };
  }
};

TEST(CellQueue, ACellGivenButNotBuiltDoesNotHoldBackItsTwin) {
  // A skipped cell (its files were built already) is given by next() but never starts.
  Keys keys{{"a", "a"}};
  CellQueue queue(keys.of());
  queue.add();
  queue.add();
  EXPECT_EQ(queue.next(), 0u);
  EXPECT_EQ(queue.next(), 1u);
  EXPECT_FALSE(queue.next());
  EXPECT_FALSE(queue.pending());
}

TEST(CellQueue, OneCellAtATimeNeverNeedsAKey) {
  Keys keys{{"a", "a", "b", "a"}};
  CellQueue queue(keys.of());
  for (int i = 0; i < 4; ++i) queue.add();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(queue.next(), i);
    queue.building(i);
    queue.done(i);
  }
  EXPECT_EQ(keys.asked, 0);
}

TEST(CellQueue, PendingCountsTheHeldBackCells) {
  Keys keys{{"a", "a", "b"}};
  CellQueue queue(keys.of());
  EXPECT_FALSE(queue.pending());
  EXPECT_FALSE(queue.next());
  queue.add();
  queue.add();
  EXPECT_TRUE(queue.pending());
  queue.building(*queue.next());
  EXPECT_FALSE(queue.next());    // the twin is held back...
  EXPECT_TRUE(queue.pending());  // ...and still to come
  queue.done(0);
  EXPECT_EQ(queue.next(), 1u);
  EXPECT_FALSE(queue.pending());
  // Cells added later come after those given.
  EXPECT_EQ(queue.add(), 2u);
  EXPECT_EQ(queue.next(), 2u);
  // Each key was asked for once: 0's while it built, 1's when it came up.
  EXPECT_EQ(keys.asked, 2);
}

TEST(CellQueue, OnlyTheCellItGaveLastCanStart) {
  Keys keys{{"a", "b"}};
  CellQueue queue(keys.of());
  queue.add();
  queue.add();
  EXPECT_EQ(queue.next(), 0u);
  EXPECT_TRUE(photonyx::testing::ThrowsWith<photonyx::RuntimeError>([&] { queue.building(1); },
                                                                    {"cell 1 starts, but it is not the cell"}));
  EXPECT_EQ(queue.next(), 1u);  // 0 was skipped after all
  EXPECT_TRUE(photonyx::testing::ThrowsWith<photonyx::RuntimeError>([&] { queue.building(0); }, {"cell 0"}));
  queue.building(1);
  queue.done(1);
  queue.done(1);  // a cell that is not building any more: nothing to do
}

}  // namespace
