// The command and the Python function: the plan, the executor the options ask for, the run.
#include <memory>

#include "host/batch/command_module.hpp"
#include "host/batch/executors.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

nb::dict run(const VerifyArguments& arguments) {
  const host::Services host = host::batch::services();
  host::batch::ExecutorOptions options;
  options.jobs = host::batch::worker_count(arguments.jobs, "verify");
  Plan plan = make_plan(host, arguments);
  SourceBuildKeys keys(host, plan, plan.cell_folder);
  key_checks(plan, keys);
  CellChecks checks(host, plan);
  const std::unique_ptr<photonyx::batch::Executor> executor = host::batch::make_executor(options, checks);
  return run_checks(host, arguments, plan, checks, *executor);
}

}  // namespace

nb::object verify_cells(const VerifyArguments& arguments) {
  try {
    return run(arguments);
  } catch (const UsageProblem& problem) {
    std::rethrow_exception(problem.error);
  }
}

nb::object run_command(const VerifyArguments& arguments) {
  nb::dict document;
  try {
    document = run(arguments);
  } catch (const UsageProblem& problem) {
    // One error line and the usage status, as for a wrong command line.
    const nb::python_error error = host::to_python_error(problem.error);
    host::batch::services().lookup("exits").attr("fail")(error.value(), 2);
    throw;  // fail() ends the command; this is not reached
  }
  const int status = nb::cast<int>(document["exit_status"]);
  if (status != 0) host::raise_exit(status);
  return nb::none();
}

}  // namespace photonyx::cli::verify
