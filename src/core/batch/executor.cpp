/*
 * Makes a result for a cell whose worker sent none.
 */
#include "core/batch/executor.hpp"

#include <utility>

namespace photonyx::batch {

CellResult lost_result(std::string why, bool interrupted) {
  CellResult result;
  // One flag picks both kind and error type, so they agree.
  result.kind = interrupted ? CellResult::Kind::interrupted : CellResult::Kind::failed;
  result.error_type = interrupted ? "KeyboardInterrupt" : "WorkerDied";
  result.error_message = std::move(why);
  return result;
}

}  // namespace photonyx::batch
