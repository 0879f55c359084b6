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
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace photonyx::batch {

class CellQueue {
 public:
  // Adds a cell at the end of the line, under the key of its files; returns its index (0, 1, ...).
  std::size_t add(std::string key);
  std::size_t size() const { return keys_.size(); }

  // The next cell that may start now: the first held-back cell whose twin is done, else the next in
  // line, holding back each one whose twin is building. Nothing when none may start now. A cell it
  // gives leaves the queue; building() says that it started (a cell skipped instead needs nothing).
  std::optional<std::size_t> next();
  // Whether a cell is still to come: one in line, or one held back.
  bool pending() const { return position_ < keys_.size() || !held_back_.empty(); }

  // The cell is being built: its twins wait until done() says it is finished.
  void building(std::size_t index);
  void done(std::size_t index);

 private:
  bool twin_building(std::size_t index) const { return building_.count(keys_[index]) != 0; }

  std::vector<std::string> keys_;
  std::size_t position_ = 0;  // the next cell in line
  std::deque<std::size_t> held_back_;
  std::unordered_set<std::string> building_;  // the keys of the cells being built
};

}  // namespace photonyx::batch
