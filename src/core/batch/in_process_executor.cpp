#include "core/batch/in_process_executor.hpp"

namespace photonyx::batch {

std::optional<CellDone> InProcessExecutor::wait() {
  if (!pending_) return std::nullopt;
  CellDone done;
  done.index = *pending_;
  // Not pending any more, whatever the build does: a build that passes an error on has no end.
  pending_.reset();
  done.result = builder_.build(done.index);
  return done;
}

}  // namespace photonyx::batch
