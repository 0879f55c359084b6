// The command and the Python function: the plan, the executor the options ask for, the run.
#include <unistd.h>
#include <memory>
#include <string>

#include "core/batch/wire.hpp"
#include "core/common/errors.hpp"
#include "host/batch/command_module.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/run.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

// Plans the cells once, then hands them to one of two executors. With a cluster, each task carries
// the arguments and build_on_worker plans again from them; otherwise the executor works directly
// with the CellChecks made here. A UsageProblem passes through to verify_cells or run_command,
// which answer it differently.
nb::dict run(const VerifyArguments& arguments) {
  const host::Services host = host::batch::services();
  host::batch::ExecutorOptions options;
  options.jobs = host::batch::worker_count(arguments.jobs, "verify");
  // Reached before anything is written: an unreachable scheduler ends the command at once.
  nb::object cluster =
      host::batch::cluster_for(arguments.executor, arguments.scheduler, arguments.retries, options.jobs, "verify");
  Plan plan = make_plan(host, arguments);
  SourceBuildKeys keys(host, plan, plan.cell_folder);
  key_checks(plan, keys);
  CellChecks checks(host, plan);
  // Declared after plan and checks, so it is destroyed before them: spec_of keeps a reference to
  // plan, and the other executor is given checks.
  std::unique_ptr<photonyx::batch::Executor> executor;
  if (cluster.is_valid()) {
    nb::dict shipped = worker_arguments(arguments);
    // Tells runs apart on a worker that outlives one of them. The process id alone could come
    // round again, so the start text is joined to it.
    const nb::str run_key = host::make_text(std::to_string(::getpid()) + " " + host::utf8(plan.started_text));
    // The order of the six fields is fixed by build_on_worker, which unpacks exactly six and reads
    // the name at 0, the arguments at 1 and the run key at 2.
    auto spec_of = [&plan, shipped, run_key](std::size_t index) -> nb::object {
      const CellPlan& cell = plan.cells[index];
      return nb::make_tuple(cell.name, shipped, run_key, nb::none(), nb::none(), host::path_text(cell.log));
    };
    executor = std::make_unique<host::batch::DaskExecutor>(cluster, spec_of, plan.lvs_dir, "photonyx.core.cli.verify",
                                                           arguments.pdk);
  } else {
    executor = host::batch::make_executor(options, checks);
  }
  return run_checks(host, arguments, plan, checks, *executor);
}

}  // namespace

// The keys here must match those build_on_worker reads back. jobs, json and junit are not shipped;
// the worker sets its own values for them.
nb::dict worker_arguments(const VerifyArguments& arguments) {
  nb::dict shipped;
  shipped["patterns"] = arguments.patterns.is_none()
                            ? nb::object(nb::none())
                            : nb::object(nb::module_::import_("builtins").attr("list")(arguments.patterns));
  shipped["references"] = arguments.references;
  shipped["pdk"] = arguments.pdk;
  shipped["tolerance"] = arguments.tolerance;
  shipped["extra_checks"] = nb::bool_(arguments.extra_checks);
  shipped["match"] = arguments.match;
  shipped["html"] = arguments.html;
  shipped["shard"] = arguments.shard;
  return shipped;
}

// Checks one cell and returns the encoded result. The exceptions caught below become results too,
// so an ordinary failure reaches the run as data.
nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry) {
  (void)factory;
  (void)retry;  // a check drops a dead worker's partial files itself
  // Never destroyed, like the worker's run: the interpreter may be gone by the time statics are.
  static Plan* plan = nullptr;
  static std::string* key = new std::string();  // NOLINT(cppcoreguidelines-owning-memory)
  const host::Services host = host::batch::services();
  nb::tuple t = host::unpack(spec, 6);
  const std::string run_key = host::utf8(t[2]);
  photonyx::batch::CellResult result;
  try {
    // The plan is made for a run's first cell here and reused while the key stays the same: cells
    // 0, 5 and 9 of one run plan once, and the next run's first cell plans anew.
    if (plan == nullptr || *key != run_key) {
      VerifyArguments arguments;
      nb::dict shipped = nb::borrow<nb::dict>(t[1]);
      arguments.patterns = shipped["patterns"];
      arguments.references = shipped["references"];
      arguments.pdk = shipped["pdk"];
      arguments.tolerance = shipped["tolerance"];
      arguments.extra_checks = host::truth(shipped["extra_checks"]);
      arguments.match = shipped["match"];
      arguments.html = shipped["html"];
      arguments.shard = shipped["shard"];
      arguments.jobs = nb::int_(1);
      arguments.json = nb::none();
      arguments.junit = nb::none();
      // Made before the old plan is deleted: if planning throws, the old plan and its key still
      // belong together.
      Plan made = make_plan(host, arguments);
      delete plan;                       // NOLINT(cppcoreguidelines-owning-memory)
      plan = new Plan(std::move(made));  // NOLINT(cppcoreguidelines-owning-memory)
      *key = run_key;
    }
    // The index was counted in the run's plan, so it means the same cell here only if this plan
    // has that name at that place. The size is tested first, as the name look-up needs a valid
    // index.
    if (index >= plan->cells.size() || !host::same_text(plan->cells[index].name, t[0])) {
      throw photonyx::RuntimeError("this worker finds other cells in the project than the run (cell " +
                                   host::utf8(host::repr_of(t[0])) +
                                   "): workers need the same project sources on a shared file system");
    }
    CellChecks checks(host, *plan);
    try {
      result = checks.build(index);
    } catch (...) {
      result = checks.escaped(std::current_exception());
    }
  } catch (const UsageProblem& problem) {
    result.kind = photonyx::batch::CellResult::Kind::escaped;
    host::batch::describe_error(host::to_python_error(problem.error).value(), result);
  } catch (nb::python_error& e) {
    // An error that is not a general one, such as a keyboard interrupt, is reported as an
    // interruption and not as a failure. This handler must come before the std::exception one,
    // which would also catch a python_error.
    result.kind = host::is_general_error(e) ? photonyx::batch::CellResult::Kind::escaped
                                            : photonyx::batch::CellResult::Kind::interrupted;
    host::batch::describe_error(e.value(), result);
  } catch (const std::exception& e) {
    result.kind = photonyx::batch::CellResult::Kind::escaped;
    result.error_type = "RuntimeError";
    result.error_message = e.what();
  }
  const std::string bytes = photonyx::batch::wire::encode_result(index, result, false);
  return nb::bytes(bytes.data(), bytes.size());
}

// The caller from Python gets the original exception held in the UsageProblem, not an exit status.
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
  // Zero returns None; another status leaves through raise_exit, after the run has finished.
  const int status = nb::cast<int>(document["exit_status"]);
  if (status != 0) host::raise_exit(status);
  return nb::none();
}

}  // namespace photonyx::cli::verify
