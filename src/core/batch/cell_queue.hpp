// The order a batch run hands its cells out in, with one rule: two cells with the same files (a
// name given twice, "a" and "./a") are never built at once, so that they do not write each other's
// partial files. The later one is held back until the earlier is done, and then goes before the
// cells after it.
//
//   CellQueue queue([&](std::size_t i) { return normpath(files[i].log); });   // the files' key
//   queue.add();                          // cell 0: "a"
//   queue.add();                          // cell 1: "./a", the same files
//   queue.next();  queue.building(0);     // 0
//   queue.next();                         // nothing: 1 is held back while 0 builds
//   queue.done(0);
//   queue.next();                         // 1
//
// A cell's key is asked for only when another cell is being built as it comes up: a run that
// builds one cell at a time never computes one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace photonyx::batch {

class CellQueue {
 public:
  // `key_of` gives the key of a cell's files; two cells with one key are twins.
  explicit CellQueue(std::function<std::string(std::size_t)> key_of) : key_of_(std::move(key_of)) {}

  // Adds a cell at the end of the line; returns its index (0, 1, ...).
  std::size_t add() { return added_++; }
  std::size_t size() const { return added_; }

  // The next cell that may start now: the first held-back cell whose twin is done, else the next in
  // line, holding back each one whose twin is building. Nothing when none may start now. A cell it
  // gives leaves the queue; building() says that it started (a cell skipped instead needs nothing).
  std::optional<std::size_t> next();
  // Whether a cell is still to come: one in line, or one held back.
  bool pending() const { return position_ < added_ || !held_back_.empty(); }

  // The cell that next() gave last is being built: its twins wait until done() says it is finished.
  // A RuntimeError for any other cell.
  void building(std::size_t index);
  void done(std::size_t index);

 private:
  struct Cell {
    std::size_t index = 0;
    std::optional<std::string> key;  // once asked for
  };

  const std::string& key(Cell& cell);
  bool twin_building(Cell& cell);
  std::size_t give(Cell cell);

  std::function<std::string(std::size_t)> key_of_;
  std::size_t added_ = 0;
  std::size_t position_ = 0;  // the next cell in line
  std::deque<Cell> held_back_;
  std::optional<Cell> given_;   // the cell next() gave last, until it starts or another is asked for
  std::vector<Cell> building_;  // the cells being built: as many as build at once
};

}  // namespace photonyx::batch
