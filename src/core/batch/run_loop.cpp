#include "core/batch/run_loop.hpp"

namespace photonyx::batch {

void run_cells(Executor& executor, const std::function<std::optional<std::size_t>()>& next,
               const std::function<void(CellDone&)>& take) {
  for (;;) {
    while (executor.can_take_more()) {
      const std::optional<std::size_t> cell = next();
      if (!cell) break;
      executor.start(*cell);
    }
    // Nothing running means `next` had nothing either: an executor with no cell running has room,
    // and a cell held back for a twin is given once nothing runs.
    std::optional<CellDone> done = executor.wait();
    if (!done) return;
    take(*done);
  }
}

void drain(Executor& executor, const std::function<void(CellDone&)>& take) noexcept {
  executor.abort();
  for (;;) {
    std::optional<CellDone> done;
    try {
      done = executor.wait();
    } catch (...) {  // NOLINT(bugprone-empty-catch): an aborted executor does not raise; if it does, stop asking
      return;
    }
    if (!done) return;
    try {
      take(*done);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the run is ending already; keep collecting
    }
  }
}

}  // namespace photonyx::batch
