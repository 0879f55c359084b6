// Worker processes of a parallel batch build.
//
// Each worker is a fork of the command's process, so it has the loaded PDK, the project's modules
// and every placed cell as they were when it started; it builds whole cells, one at a time, as the
// parent hands them out over a pipe, and sends back each cell's result. The parent hands out the
// cells in order, writes every console line and keeps the run's record. A worker that dies (a
// signal, os._exit) takes only the cell it was building with it: the parent says so in that cell's
// record and starts another worker for the cells still to build. A worker retires after a number of
// cells, and a fresh fork takes its place: the layout a worker builds into then stays small, and
// KLayout's cost of writing a cell grows with the cells already in its layout.
//
//   WorkerCallbacks callbacks{next, pending, build, done, lost, interrupted};
//   run_workers(4, callbacks);   // returns once every cell handed out has its result
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "host/batch/run.hpp"

namespace photonyx::host::batch {

struct WorkerCallbacks {
  // Parent: the next cell to build (its index), or nothing when none is to be handed out now.
  std::function<std::optional<std::size_t>()> next;
  // Parent: whether `next` may still give a cell (one it holds back until another is done).
  std::function<bool()> pending;
  // Worker: builds the cell. An interruption or an error that passes on is sent back as its result
  // (interrupted, escaped), and the worker ends.
  std::function<CellResult(std::size_t)> build;
  // Parent: a cell's result.
  std::function<void(std::size_t, const CellResult&)> done;
  // Parent: the worker building the cell died; the text says how. `interrupted`: the run stopped it.
  std::function<void(std::size_t, const std::string&, bool)> lost;
  // Parent: at the first interruption, before the workers are stopped.
  std::function<void()> interrupted;
};

// The number of processors this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

// Builds the cells that `next` hands out in up to `jobs` worker processes, each retiring after
// `cells_per_worker` cells. Returns when nothing is pending and every cell handed out has its
// result. An interruption of this process, or an error raised by a callback here, stops the workers
// (those building a cell clean it up first; one that takes too long is killed) and passes on.
void run_workers(std::size_t jobs, std::size_t cells_per_worker, const WorkerCallbacks& callbacks);

}  // namespace photonyx::host::batch
