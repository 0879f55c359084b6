// Builds a run's cells on a Dask cluster (--executor dask --scheduler ADDRESS): each cell is one
// task, which a worker process builds with the command's own code into the shared build tree. The
// run's process keeps everything else: the console, the summary, the report, the lock.
//
// The client side is Python (photonyx.core.cli.dask_cells, over Dask's own API); this file is the
// Executor the run drives, and the pieces a command module binds for its workers:
//
//   // the command's process, before anything is written:
//   options.cluster = connect_cluster(scheduler, retries);     // one ConnectionError when unreachable
//   // a worker, per task (the module's _build_on_worker):
//   nb::bytes result = build_on_worker(work, index, spec, factory, retry);
//
// A worker that dies makes the scheduler run its task again; the task counts its attempts, builds
// again only within --retries, and never rebuilds a cell whose files the dead worker had already
// put in place (dask_cells.py says how).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/batch/executor.hpp"
#include "host/batch/run.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

// photonyx.core.cli.dask_cells.connect(address, retries): the cluster, reached now. A RuntimeError
// naming the `dask` extra when Dask is not installed.
nb::object connect_cluster(nb::handle address, std::size_t retries);

// What a worker needs of cell `entry` to build it: (name, kind, refusal, gds, ports, log).
nb::tuple cell_spec(const CellEntry& entry);

// Builds the cell of `spec` through `work`, here, with `factory` (None for a command that finds its
// cells by name); `retry` when an earlier attempt's worker died, whose partial files go first. The
// result is the wire's (core/batch/wire.hpp): an error the cell's guard let pass is in it too.
nb::bytes build_on_worker(CellWork& work, std::size_t index, nb::handle spec, nb::handle factory, bool retry);

// For a retried cell: whether this run already built it completely (its GDSII file and its log, no
// older than `started_ns`, the log ending with the success sentence). None when not, else whether
// its ports file is there.
nb::object committed_on_worker(nb::handle spec, std::int64_t started_ns);

// The run a worker process builds its cells in (it only holds interruptions for them).
BatchRun& worker_run();

class DaskExecutor final : public photonyx::batch::Executor {
 public:
  // `cluster` from connect_cluster; `module` the command module's import name; `pdk` what the
  // workers activate (the command's PDK option, or the checked name).
  DaskExecutor(nb::object cluster, const WorkBuilder& builder, const char* module, nb::handle pdk);
  // For a command whose cells are not a build run's: `spec_of(index)` is what its workers need of
  // cell `index` (its name first, its log path sixth), `log_dir` where the run's claims go.
  DaskExecutor(nb::object cluster, std::function<nb::object(std::size_t)> spec_of, const std::string& log_dir,
               const char* module, nb::handle pdk);
  ~DaskExecutor() override;
  DaskExecutor(const DaskExecutor&) = delete;
  DaskExecutor& operator=(const DaskExecutor&) = delete;

  bool can_take_more() const override { return !stopped_ && out_ < slots_; }
  void start(std::size_t index) override;
  std::optional<photonyx::batch::CellDone> wait() override;
  void abort() noexcept override;

 private:
  void prepare(const std::string& log_dir, const char* module, nb::handle pdk);

  nb::object cluster_;
  std::function<nb::object(std::size_t)> spec_of_;
  std::size_t slots_ = 1;
  std::size_t out_ = 0;
  bool stopped_ = false;
};

}  // namespace photonyx::host::batch
