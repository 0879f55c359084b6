#include "host/batch/executors.hpp"

#include <nanobind/nanobind.h>

#include "core/batch/forked_executor.hpp"
#include "core/batch/in_process_executor.hpp"
#include "core/common/errors.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/signals.hpp"

namespace photonyx::host::batch {
namespace {

namespace core = photonyx::batch;

// Python takes its locks before a fork and puts its state right in each process after it
// (os.fork does the same).
class PythonForkHooks final : public core::ForkHooks {
 public:
  void before_fork() noexcept override { PyOS_BeforeFork(); }
  void after_fork_in_parent() noexcept override { PyOS_AfterFork_Parent(); }
  void after_fork_in_child() noexcept override { PyOS_AfterFork_Child(); }
};

// Both are stateless and serve every run of the process.
PythonSignals g_signals;
PythonForkHooks g_fork_hooks;

}  // namespace

std::unique_ptr<core::Executor> make_executor(const ExecutorOptions& options, core::CellBuilder& builder) {
  if (options.cluster.is_valid()) {
    // Cells go to the cluster described as the run placed them.
    const auto* work = dynamic_cast<const WorkBuilder*>(&builder);
    if (work == nullptr) throw photonyx::RuntimeError("this command cannot build its cells on a Dask cluster");
    return std::make_unique<DaskExecutor>(options.cluster, *work, options.module,
                                          options.pdk.is_valid() ? nanobind::handle(options.pdk) : nanobind::none());
  }
  if (options.jobs > 1) {
    core::ForkedSettings settings;
    settings.jobs = options.jobs;
    return std::make_unique<core::ForkedExecutor>(settings, builder, g_signals, g_fork_hooks);
  }
  return std::make_unique<core::InProcessExecutor>(builder);
}

}  // namespace photonyx::host::batch
