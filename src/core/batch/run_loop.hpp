// The run's loop over an executor, and its ending after an error: the one way every batch run
// (each build command, and any later command that builds cells) hands cells to an Executor.
//
//   run_cells(executor, [&] { return queue_next(); }, [&](CellDone& done) { record(done); });
//   ...
//   catch (...) { drain(executor, record); throw; }
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/batch/executor.hpp"

namespace photonyx::batch {

// Starts the cells that `next` gives while the executor has room, hands every end to `take`, and
// returns once no cell runs and `next` gives none. `next` gives nothing when no cell may start now
// (one held back until another is done, or the run stopping); it is asked again after each end.
void run_cells(Executor& executor, const std::function<std::optional<std::size_t>()>& next,
               const std::function<void(CellDone&)>& take);

// After an error or an interruption that ended run_cells: aborts the executor and hands the ends
// of the stopped cells to `take`. An error that `take` raises for one is dropped: the run is
// ending already, and the error that ends it matters more. Never throws.
void drain(Executor& executor, const std::function<void(CellDone&)>& take) noexcept;

}  // namespace photonyx::batch
