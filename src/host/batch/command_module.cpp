#include "host/batch/command_module.hpp"

#include <string>

#include "core/batch/processes.hpp"
#include "core/common/errors.hpp"
#include "host/batch/command_line.hpp"
#include "host/batch/policy.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

nb::handle g_module;

}  // namespace

Services services() { return Services(g_module); }

CommandModule::CommandModule(nb::module_& module, const char* qualified_name,
                             std::initializer_list<const char*> host_names)
    : module_(module), qualified_name_(qualified_name) {
  load_platform();
  // The module lives as long as the process; keep it so even if it leaves sys.modules.
  g_module = module.inc_ref();
  bind_host_names(module, host_names);
}

nb::object CommandModule::settings() const { return module_.attr("SETTINGS"); }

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

nb::dict flag_options() {
  nb::dict options;
  options["metavar"] = "";
  return options;
}

CommandParameter<CommandArguments> on_error_parameter(nb::module_& m) {
  nb::dict options;
  options["callback"] = make_line_check<struct OnErrorCheck>(m, "on_error", &check_on_error);
  options["metavar"] = "continue|stop";
  nb::object literal = nb::module_::import_("typing").attr("Literal");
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

void add_executor_parameters(CommandParameters& parameters) { parameters.push_back(jobs_parameter()); }

std::size_t worker_count(nb::handle jobs, const char* command) {
  if (!PyLong_Check(jobs.ptr()) || PyBool_Check(jobs.ptr())) {
    throw photonyx::TypeError(std::string(command) + ": 'jobs' must be an integer (int), not " + type_name_of(jobs));
  }
  int overflow = 0;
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
  return count == 0 ? photonyx::batch::usable_cores() : static_cast<std::size_t>(count);
}

ExecutorOptions executor_options(const CommandArguments& arguments, const char* command) {
  ExecutorOptions options;
  options.jobs = worker_count(arguments.jobs, command);
  return options;
}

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
  return shown;
}

}  // namespace photonyx::host::batch
