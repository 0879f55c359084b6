/*
 * Declares the parameters that the batch-build commands share and turns their parsed values into
 * what a build runs with. The parameter functions pair each option with a field of
 * CommandArguments; once these are filled, executor_options resolves the worker count first and
 * the cluster second, and shard_of reads the shard. A value of the wrong Python type raises
 * TypeError, while a right type with an unusable value is a usage error. The host module is
 * process-wide state, which constructing a CommandModule sets and services() reads.
 */
#include "host/batch/command_module.hpp"

#include <string>

#include "core/batch/processes.hpp"
#include "core/common/errors.hpp"
#include "host/batch/command_line.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/batch/policy.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

// A bare handle that owns nothing by itself: the reference taken in CommandModule's constructor
// keeps the module alive. It is null until then, and a later construction replaces it.
nb::handle g_module;

}  // namespace

// Call it only after a CommandModule has been constructed, since before that the handle is null.
Services services() { return Services(g_module); }

CommandModule::CommandModule(nb::module_& module, const char* qualified_name,
                             std::initializer_list<const char*> host_names)
    : module_(module), qualified_name_(qualified_name) {
  load_platform();
  // The module lives as long as the process; keep it so even if it leaves sys.modules.
  g_module = module.inc_ref();
  bind_host_names(module, host_names);
}

// Looked up on the module at each call, so a SETTINGS object replaced at run time is the one seen.
nb::object CommandModule::settings() const { return module_.attr("SETTINGS"); }

// None passes through as "no default". Any other value that is not a str is refused here, with the
// setting named, before a caller can use it as a name.
nb::object CommandModule::default_pdk() const {
  nb::object name = settings().attr("pdk").attr("name");
  if (!name.is_none() && !PyUnicode_Check(name.ptr())) {
    throw photonyx::TypeError(std::string(qualified_name_) +
                              ": the default PDK name SETTINGS.pdk.name must be a text or None, not " +
                              type_name_of(name));
  }
  return name;
}

nb::object text_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }

nb::object bool_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)); }

// Each call makes a new dict, so one parameter's options can change without touching another's.
nb::dict flag_options() {
  nb::dict options;
  options["metavar"] = "";
  return options;
}

// The callback runs only when the command line is parsed; a call from Python does not pass through
// it. OnErrorCheck is declared in place and never defined, because it serves only as the tag that
// tells this check from others.
CommandParameter<CommandArguments> on_error_parameter(nb::module_& m) {
  nb::dict options;
  options["callback"] = make_line_check<struct OnErrorCheck>(m, "on_error", &check_on_error);
  options["metavar"] = "continue|stop";
  nb::object literal = nb::module_::import_("typing").attr("Literal");
  // Subscripting with a tuple is what Python does for Literal["continue", "stop"], so each text
  // becomes its own accepted value.
  return {"on_error",
          &CommandArguments::on_error,
          false,
          text_type(),
          nb::str("continue"),
          kOnErrorHelp,
          {},
          options,
          literal[nb::make_tuple(make_text(kContinue), make_text(kStop))]};
}

CommandParameter<CommandArguments> fail_on_error_parameter() {
  return {"fail_on_error",
          &CommandArguments::fail_on_error,
          false,
          bool_type(),
          nb::bool_(false),
          "Build every cell as with --on-error continue, then end with exit status 1 if any cell failed.",
          {"--fail-on-error"},
          flag_options()};
}

// Appends in place, so the point where the caller calls it sets where the two options stand in the
// list.
void add_unchanged_parameters(CommandParameters& parameters) {
  parameters.push_back({"skip_unchanged",
                        &CommandArguments::skip_unchanged,
                        false,
                        bool_type(),
                        nb::bool_(false),
                        "Skip a cell whose inputs and files are those of its last build, by content.",
                        {"--skip-unchanged"},
                        flag_options()});
  parameters.push_back({"explain",
                        &CommandArguments::explain,
                        false,
                        bool_type(),
                        nb::bool_(false),
                        "Say why each cell is built (with --skip-unchanged).",
                        {"--explain"},
                        flag_options()});
}

CommandParameter<CommandArguments> jobs_parameter() {
  return {
      "jobs",          &CommandArguments::jobs,
      false,           nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)),
      nb::int_(1),     "Build the cells in N worker processes (0: one per usable core); 1 builds them in this process.",
      {"--jobs", "-j"}};
}

CommandParameter<CommandArguments> executor_parameter() {
  nb::dict options;
  options["metavar"] = "local|dask";
  nb::object literal = nb::module_::import_("typing").attr("Literal");
  return {"executor",
          &CommandArguments::executor,
          false,
          text_type(),
          nb::str("local"),
          "Where the cells are built: 'local' (this machine, see --jobs) or 'dask' (the workers of the Dask "
          "scheduler --scheduler names, which need this project's path and Python environment).",
          {"--executor"},
          options,
          literal[nb::make_tuple(make_text("local"), make_text("dask"))]};
}

// The environment variable is read by the command-line parser alone: a Python call that gives no
// scheduler gets None, whatever the environment holds.
CommandParameter<CommandArguments> scheduler_parameter() {
  nb::dict options;
  options["envvar"] = "PHOTONYX_DASK_SCHEDULER";
  options["metavar"] = "ADDRESS";
  nb::object optional = nb::module_::import_("typing").attr("Optional");
  return {"scheduler",
          &CommandArguments::scheduler,
          false,
          text_type(),
          nb::none(),
          "The Dask scheduler's address (tcp://HOST:PORT) for --executor dask.",
          {"--scheduler"},
          options,
          optional[text_type()]};
}

// The default of 1 also stands in cluster_for and report_arguments, for calls that leave the
// argument out; change the three together.
CommandParameter<CommandArguments> retries_parameter() {
  return {"retries",
          &CommandArguments::retries,
          false,
          nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)),
          nb::int_(1),
          "With --executor dask: how often a cell whose worker died is built again (a cell that fails is not).",
          {"--retries"}};
}

CommandParameter<CommandArguments> shard_parameter() {
  nb::dict options;
  options["metavar"] = "K/N";
  nb::object optional = nb::module_::import_("typing").attr("Optional");
  return {"shard",
          &CommandArguments::shard,
          false,
          text_type(),
          nb::none(),
          "Build only shard K of N: the cells split round robin in natural order of their names, so that N runs "
          "(the jobs of a CI matrix) build every cell once; the report is build_report.shard-K-of-N.json "
          "(photonyx merge-reports joins them).",
          {"--shard"},
          options,
          optional[text_type()]};
}

// An argument left out or None gives nullopt, which means no sharding. "2/3" gives shard 2 of 3,
// while "4/3" breaks K <= N and ends as a usage error.
std::optional<photonyx::batch::Shard> shard_of(nb::handle shard, const char* command) {
  if (!shard.is_valid() || shard.is_none()) return std::nullopt;
  if (!is_text(shard)) {
    throw photonyx::TypeError(std::string(command) + ": 'shard' must be a text (str) K/N, not " + type_name_of(shard));
  }
  std::optional<photonyx::batch::Shard> parsed = photonyx::batch::parse_shard(utf8(shard));
  if (!parsed) {
    raise_usage_error("must be K/N, shard K of N with 1 <= K <= N (2/3, say), not " + utf8(repr_of(shard)),
                      "'--shard'");
  }
  return parsed;
}

void add_executor_parameters(CommandParameters& parameters) {
  parameters.push_back(jobs_parameter());
  // After --jobs, where they came first; the Dask options follow them.
  add_unchanged_parameters(parameters);
  parameters.push_back(executor_parameter());
  parameters.push_back(scheduler_parameter());
  parameters.push_back(retries_parameter());
  parameters.push_back(shard_parameter());
}

// An empty object means a local build; anything else is the connected cluster. The checks run
// before connect_cluster, so a bad argument is reported without reaching for the scheduler.
nb::object cluster_for(nb::handle executor, nb::handle scheduler, nb::handle retries, std::size_t jobs,
                       const char* command) {
  // A caller of the Python function that leaves the new options out gets a local build.
  if (!executor.is_valid() || executor.is_none()) return {};
  if (!is_text(executor)) {
    throw photonyx::TypeError(std::string(command) + ": 'executor' must be a text (str), not " +
                              type_name_of(executor));
  }
  const std::string kind = utf8(executor);
  // Returns before scheduler and retries are looked at, so a scheduler address set in the
  // environment does not disturb a local build.
  if (kind == "local") return {};
  if (kind != "dask") raise_usage_error("must be 'local' or 'dask', not " + utf8(repr_of(executor)), "'--executor'");
  if (!scheduler.is_valid() || scheduler.is_none() || (is_text(scheduler) && utf8(scheduler).empty())) {
    raise_usage_error("--executor dask needs the scheduler's address: --scheduler ADDRESS or PHOTONYX_DASK_SCHEDULER",
                      "'--scheduler'");
  }
  if (!is_text(scheduler)) {
    throw photonyx::TypeError(std::string(command) + ": 'scheduler' must be a text (str), not " +
                              type_name_of(scheduler));
  }
  // The count arrives already resolved by worker_count: the default 1 passes, while --jobs 0 on a
  // machine with 8 usable cores arrives as 8 and is refused.
  if (jobs > 1)
    raise_usage_error("--jobs is for local builds; the Dask cluster has its own workers", "'--jobs' / '-j'");
  long long count = 1;
  if (retries.is_valid() && !retries.is_none()) {
    // Python's bool is a subclass of int, so without the second test True would count as 1 retry.
    if (!PyLong_Check(retries.ptr()) || PyBool_Check(retries.ptr())) {
      throw photonyx::TypeError(std::string(command) + ": 'retries' must be an integer (int), not " +
                                type_name_of(retries));
    }
    count = PyLong_AsLongLong(retries.ptr());
    // -1 is both a possible value and the error signal; only a pending Python error tells them
    // apart. A plain -1 goes on to the range check below.
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (count < 0) raise_usage_error("must be 0 or more, not " + std::to_string(count), "'--retries'");
  }
  return connect_cluster(scheduler, static_cast<std::size_t>(count));
}

// `jobs` must be a valid handle, since its type is read at once; unlike the executor options, it
// has no fallback for an argument left out.
std::size_t worker_count(nb::handle jobs, const char* command) {
  if (!PyLong_Check(jobs.ptr()) || PyBool_Check(jobs.ptr())) {
    throw photonyx::TypeError(std::string(command) + ": 'jobs' must be an integer (int), not " + type_name_of(jobs));
  }
  int overflow = 0;
  // A count too large for long long, such as 10**30, sets `overflow` and returns -1 with no Python
  // error pending. The next test therefore lets it through, and it gets the usage error below
  // instead of an OverflowError.
  const long long count = PyLong_AsLongLongAndOverflow(jobs.ptr(), &overflow);
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) {
    // A count no process could start is the user's slip, as a negative one is.
    raise_usage_error(
        "must be 0 (one worker per usable core) or more, and a count of processes, not " + utf8(repr_of(jobs)),
        "'--jobs' / '-j'");
  }
  if (count < 0) {
    raise_usage_error("must be 0 (one worker per usable core) or more, not " + std::to_string(count),
                      "'--jobs' / '-j'");
  }
  // 0 becomes the number of usable cores; 3 stays 3.
  return count == 0 ? photonyx::batch::usable_cores() : static_cast<std::size_t>(count);
}

// The order matters: cluster_for needs the resolved count, and it may connect to the scheduler, so
// it comes last.
ExecutorOptions executor_options(const CommandArguments& arguments, const char* command) {
  ExecutorOptions options;
  options.jobs = worker_count(arguments.jobs, command);
  // A Dask worker's result does not yet carry the files its build read, without which the state
  // would hold no inputs for the cell; refused before the cluster is reached.
  if (arguments.skip_unchanged && arguments.executor.is_valid() && is_text(arguments.executor) &&
      utf8(arguments.executor) == "dask") {
    raise_usage_error("is for local builds: with --executor dask a worker's build does not yet say which files it read",
                      "'--skip-unchanged'");
  }
  options.cluster = cluster_for(arguments.executor, arguments.scheduler, arguments.retries, options.jobs, command);
  return options;
}

// Records the arguments as given, not as resolved: --jobs 0 is shown as 0, not as the core count.
// Executor options that a Python caller left out get the same defaults as on the command line, so
// both kinds of call report alike.
nb::dict report_arguments(const CommandArguments& arguments) {
  nb::dict shown;
  shown["path"] = arguments.path;
  shown["pdk"] = arguments.pdk;
  shown["on_error"] = arguments.on_error;
  shown["skip_existing"] = nb::bool_(arguments.skip_existing);
  shown["fail_on_error"] = nb::bool_(arguments.fail_on_error);
  shown["jobs"] = arguments.jobs;
  shown["skip_unchanged"] = nb::bool_(arguments.skip_unchanged);
  shown["explain"] = nb::bool_(arguments.explain);
  // Both branches are wrapped as nb::object because the conditional operator needs one common
  // type.
  shown["executor"] = arguments.executor.is_valid() ? nb::object(arguments.executor) : nb::object(nb::str("local"));
  shown["scheduler"] = arguments.scheduler.is_valid() ? arguments.scheduler : nb::none();
  shown["retries"] = arguments.retries.is_valid() ? arguments.retries : nb::object(nb::int_(1));
  shown["shard"] = arguments.shard.is_valid() ? arguments.shard : nb::none();
  return shown;
}

}  // namespace photonyx::host::batch
