// The serial build: each cell built in the run's own process, one at a time, inside wait().
//
//   InProcessExecutor executor(builder);
//   executor.start(3);
//   std::optional<CellDone> done = executor.wait();   // builder.build(3), here and now
#pragma once

#include <cstddef>
#include <optional>

#include "core/batch/executor.hpp"

namespace photonyx::batch {

class InProcessExecutor final : public Executor {
 public:
  explicit InProcessExecutor(CellBuilder& builder) : builder_(builder) {}

  bool can_take_more() const override { return !aborted_ && !pending_; }
  void start(std::size_t index) override { pending_ = index; }
  // Builds the started cell. What its build lets pass (an interruption, an unhandled error) passes
  // on from here, and the cell has no end.
  std::optional<CellDone> wait() override;
  // Nothing is running outside wait(): a cell not yet built is dropped.
  void abort() noexcept override {
    aborted_ = true;
    pending_.reset();
  }

 private:
  CellBuilder& builder_;
  std::optional<std::size_t> pending_;
  bool aborted_ = false;
};

}  // namespace photonyx::batch
