// How a batch run has its cells built: the seam between the run, which decides which cell comes
// next and what each result means (console lines, the summary, the build report), and the way
// the cells get built: in the run's own process, in worker processes forked from it, on a cluster.
//
// The run drives one Executor and never learns which kind it has (run_loop.hpp):
//
//   while (executor.can_take_more() && (cell = next())) executor.start(*cell);
//   while (std::optional<CellDone> done = executor.wait()) { take(*done); ...start more... }
//   // on an error or an interruption:
//   executor.abort();
//   while (std::optional<CellDone> done = executor.wait()) take(*done);   // what the stopped cells say
//
// Cells are numbered by the run. An executor builds one through a CellBuilder, which the command
// implements (the host calls the cell's Python factory); an executor that sends cells elsewhere may
// take what it needs to describe them from its own constructor, and never assumes fork or pipes.
//
// Adding an executor: one file with its class, then its option and one branch in the factory that
// picks the executor from the command's options (host/batch/executors.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "core/batch/cell_result.hpp"

namespace photonyx::batch {

// Builds the run's cells, by the run's numbering.
class CellBuilder {
 public:
  virtual ~CellBuilder() = default;
  // Builds cell `index` here and now. A failure that the cell's guard records is in the result; an
  // interruption, or an error that the guard does not handle, passes on after the cell's own
  // clean-up (its partial files gone, its log's last line written).
  virtual CellResult build(std::size_t index) = 0;
  // The result that stands for `error`, which build() let pass, for an executor that must send a
  // result back from where the build ran: `interrupted` for an interruption, `escaped` for anything
  // else, with the error's type and message. It may throw when it cannot describe the error.
  virtual CellResult escaped(const std::exception_ptr& error) = 0;
};

// One started cell's end, as wait() gives it.
struct CellDone {
  std::size_t index = 0;
  CellResult result;
  // The builder went away without a result: its process died or was killed, its machine was lost.
  // `result` is then the executor's account (lost_result); the run removes the partial files such
  // a build leaves and says in the cell's log how it ended.
  bool lost = false;
};

// The account of a cell whose builder went away: failed as "WorkerDied", or, when the run was
// stopping its cells (`interrupted`), interrupted as "KeyboardInterrupt"; `why` says how it ended.
CellResult lost_result(std::string why, bool interrupted);

class Executor {
 public:
  virtual ~Executor() = default;

  // Whether every cell must be placed before the first one starts (a forked worker is a copy of the
  // process as it was when it was forked, and must find the cells it is handed). Otherwise the run
  // places each cell just before it starts it.
  virtual bool wants_every_cell_first() const { return false; }

  // Whether start() may be called now: there is room to begin another cell at once. An executor
  // with no cell running always has room, until abort().
  virtual bool can_take_more() const = 0;

  // Begins building cell `index`. The run counts the cell's time from here to its result, so an
  // executor is given only what it can begin now (can_take_more).
  virtual void start(std::size_t index) = 0;

  // The next end of a started cell, in the order they come, waiting as long as that takes; nothing
  // when every started cell has had its end. An executor may let idle resources go then (the forked
  // one ends its idle workers); a later start() begins afresh. An interruption of this process
  // while it waits passes on; ends that came in by then are still given after abort(). An error
  // from a build that runs inside wait() (in-process) passes on too: that cell then has no end.
  virtual std::optional<CellDone> wait() = 0;

  // Stops: no cell starts after it, each running one is asked to stop and clean up as an
  // interrupted build does, and wait() then gives what they report, then nothing, without raising
  // and within a bounded time (a worker that does not stop in time is killed; its cell comes back
  // lost). Never throws.
  virtual void abort() noexcept = 0;
};

}  // namespace photonyx::batch
