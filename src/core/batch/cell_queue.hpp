// The order a batch run hands its cells out in, with one rule: two cells with the same files (a
// name given twice, "a" and "./a") are never built at once, so that they do not write each other's
// partial files. The later one is held back until the earlier is done, and then goes before the
// cells after it.
//
//   CellQueue queue;
//   queue.add(normpath(files.log));       // cell 0: "a"
//   queue.add(normpath(other.log));       // cell 1: "./a", the same files
//   queue.next();  queue.building(0);     // 0
//   queue.next();                         // nothing: 1 is held back while 0 builds
//   queue.done(0);
//   queue.next();                         // 1
//
// A key is kept only while its cell is still to come or being built.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace photonyx::batch {

class CellQueue {
 public:
  // Adds a cell at the end of the line, under the key of its files; returns its index (0, 1, ...).
  std::size_t add(std::string key);
  std::size_t size() const { return added_; }

  // The next cell that may start now: the first held-back cell whose twin is done, else the next in
  // line, holding back each one whose twin is building. Nothing when none may start now. A cell it
  // gives leaves the queue; building() says that it started (a cell skipped instead needs nothing).
  std::optional<std::size_t> next();
  // Whether a cell is still to come: one in line, or one held back.
  bool pending() const { return !line_.empty() || !held_back_.empty(); }

  // The cell that next() gave last is being built: its twins wait until done() says it is finished.
  // A RuntimeError for any other cell.
  void building(std::size_t index);
  void done(std::size_t index);

 private:
  struct Cell {
    std::size_t index;
    std::string key;
  };

  bool twin_building(const Cell& cell) const { return building_keys_.count(cell.key) != 0; }
  std::size_t give(Cell cell);

  std::deque<Cell> line_;
  std::deque<Cell> held_back_;
  std::optional<Cell> given_;  // the cell next() gave last, until it starts or another is asked for
  std::unordered_map<std::size_t, std::string> building_;  // the cells being built, by index
  std::unordered_set<std::string> building_keys_;          // and their keys
  std::size_t added_ = 0;
};

}  // namespace photonyx::batch
