// Builds cells in worker processes forked from the run's process.
//
// Each worker is a fork of the run, so it has everything the run had loaded and every placed cell
// as they were when it started; it builds whole cells, one at a time, as the run hands them out
// over a pipe, and sends back each cell's result (wire.hpp), payload included. A worker that dies
// (a signal, _exit) takes only the cell it was building with it: that cell comes back lost, saying
// how the process ended, and a new worker takes the next cell. A worker retires after a number of
// cells and a fresh fork takes its place: the layout a worker builds into then stays small, and
// KLayout's cost of writing a cell grows with the cells already in its layout.
//
//   ForkedExecutor executor({.jobs = 4}, builder, interrupts, hooks);
//   run_cells(executor, next, take);     // run_loop.hpp
//
// It asks `interrupts` whether to go on while it waits for results (every 200 ms) and runs its
// waits through it; `hooks` run around each fork (an interpreter prepares for it). A write to a
// worker that is gone never raises SIGPIPE, whatever the process does with that signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/executor.hpp"
#include "core/common/interrupts.hpp"

namespace photonyx::batch {

struct ForkedSettings {
  std::size_t jobs = 1;  // worker processes at most; 0 counts as 1
  // A worker retires after this many cells, and a fresh fork takes over.
  std::size_t cells_per_worker = 200;
  // How long workers get to clean up their cells after abort(), before they are killed.
  std::chrono::milliseconds stop_grace{10000};
};

// What the process does around fork(): an interpreter takes its locks before and resets its state
// in the child. Nothing by default.
class ForkHooks {
 public:
  virtual ~ForkHooks() = default;
  virtual void before_fork() noexcept {}
  virtual void after_fork_in_parent() noexcept {}
  virtual void after_fork_in_child() noexcept {}
};

class ForkedExecutor final : public Executor {
 public:
  ForkedExecutor(const ForkedSettings& settings, CellBuilder& builder, Interrupts& interrupts, ForkHooks& hooks);
  // Kills any worker still there.
  ~ForkedExecutor() override;
  ForkedExecutor(const ForkedExecutor&) = delete;
  ForkedExecutor& operator=(const ForkedExecutor&) = delete;

  bool wants_every_cell_first() const override { return true; }
  bool can_take_more() const override;
  // Hands the cell to an idle worker, or forks one; an OsError when a pipe or a fork fails.
  void start(std::size_t index) override;
  // With no cell left running, the idle workers see the end of their pipes and leave.
  std::optional<CellDone> wait() override;
  // Workers building a cell get SIGTERM (they clean it up as an interrupted build does and report
  // it interrupted), the others the end of their pipes; one still there after the grace period is
  // killed, its cell lost.
  void abort() noexcept override;

  // The worker processes alive now.
  std::size_t workers() const;

 private:
  struct Worker {
    pid_t pid = -1;
    int commands = -1;  // this process's end: cells to build
    int results = -1;   // this process's end: what they gave
    std::optional<std::size_t> cell;
    std::string received;
    bool retiring = false;
    bool alive() const { return pid > 0; }
  };

  std::size_t building() const;
  void dispatch();
  void hand_out(Worker& worker, std::size_t index);
  void fork_worker(std::size_t index);
  [[noreturn]] void serve(int commands, int results) noexcept;
  bool read_index(int fd, std::uint32_t& index);
  void poll_results(int milliseconds);
  void read_from(Worker& worker);
  void finish(Worker& worker, bool killed = false);
  // As finish(), with `ending` saying how the worker ended ("" when its exit status says it).
  void finish_with(Worker& worker, const std::string& ending);
  void release_idle();
  bool stop_step() noexcept;
  bool write_all(int fd, const std::string& data) const noexcept;

  ForkedSettings settings_;
  CellBuilder& builder_;
  Interrupts& interrupts_;
  ForkHooks& hooks_;
  std::vector<Worker> workers_;
  std::deque<std::size_t> unassigned_;              // started, waiting for a worker (one gone before it took it)
  std::deque<CellDone> ready_;                      // ends not yet given by wait()
  std::chrono::steady_clock::time_point deadline_;  // of the grace period, once aborting
  bool sigpipe_ignored_ = false;
  bool aborting_ = false;
};

}  // namespace photonyx::batch
