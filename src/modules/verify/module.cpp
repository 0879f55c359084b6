// photonyx.core.cli.verify: binds the host names the command uses as the module's attributes,
// `_iter_cells`, the Python function `verify_cells` and the command `verify`, which it registers
// with the host's Typer app.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/batch/command_module.hpp"
#include "host/batch/iter_cells.hpp"
#include "host/command.hpp"
#include "host/function.hpp"
#include "host/module_init.hpp"
#include "modules/verify/verify.hpp"

namespace nb = nanobind;
namespace batch = photonyx::host::batch;
namespace host = photonyx::host;
namespace verify = photonyx::cli::verify;

namespace {

// VerifyModule and VerifyFunction are empty tags used as template arguments: the first for
// bind_iter_cells and make_command, the second for make_function. Neither is ever instantiated
// here.
struct VerifyModule {};
struct VerifyFunction {};

// Given to CommandModule and to both descriptions below, so the command, the function and the
// module agree on one name.
constexpr const char* kModuleName = "photonyx.core.cli.verify";

constexpr const char* kCommandDoc =
    "Check every cell of the project against its reference netlist (optical LVS), in one run.\n\n"
    "Each cell with a reference (references/CELL.yml, or .yaml, in the sub-folder of its source or at the "
    "top) is built and checked as 'photonyx lvs CELL REFERENCE' checks it, its report and layout written "
    "to build/lvs, mirroring the source folders. One line per cell, then a summary; build/lvs/"
    "verify_report.json holds the run. Outside a project, --pdk names the PDK whose cells are checked.";

constexpr const char* kFunctionDoc =
    "Check every selected cell against its reference netlist, as `photonyx verify` does, and return\n"
    "the run's report: the document of build/lvs/verify_report.json (format 'photonyx-verify',\n"
    "version 1), whose 'exit_status' is the command's. The parameters are the command's options;\n"
    "`patterns` is a list of shell-style patterns (None: every cell). A references folder that is not\n"
    "there, or a pattern that matches no cell, raises ValueError.";

// Host names bound from elsewhere than host::bind_host_names's table.
struct OwnName {
  // The name the plan and the run look up, which may differ from the source's: `lvs_settings` here
  // is `load_lvs_settings` in photonyx.settings.
  const char* bound_as;
  const char* module;
  const char* attribute;  // nullptr: the module itself
};

// The lookups in plan.cpp and run.cpp go by the first column: `fnmatchcase` selects cells,
// `write_json`, `write_junit` and `write_html` write the optional outputs. Renaming an entry here
// needs the same change in the matching lookup call.
constexpr OwnName kOwnNames[] = {
    {"ProjectNotFoundError", "photonyx.settings", "ProjectNotFoundError"},
    {"lvs_settings", "photonyx.settings", "load_lvs_settings"},
    {"full_optical_lvs", "photonyx.core.lvs_checks", "full_optical_lvs"},
    {"CATEGORIES", "photonyx.core.lvs_checks", "CATEGORIES"},
    {"version_text", "photonyx.core.cli.app", "version_text"},
    {"exits", "photonyx.core.cli.exits", nullptr},
    {"write_json", "photonyx.core.cli.lvs_json", "write_json"},
    {"write_junit", "photonyx.core.cli.verify_junit", "write_junit"},
    {"write_html", "photonyx.core.cli.verify_html", "write_html"},
    {"draw_pictures", "photonyx.core.cli.verify_html", "draw_pictures"},
    {"fnmatchcase", "fnmatch", "fnmatchcase"},
};

nb::object typing(const char* name) { return nb::module_::import_("typing").attr(name); }
nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }
// Subscripts typing.Optional at run time, so optional_of(builtin("str")) is the same object as
// Optional[str] in Python.
nb::object optional_of(nb::handle type) { return typing("Optional")[type]; }

// Extra marker options for --scheduler alone: the environment variable supplies the address when
// the option is not given. They reach the command only; verify_cells gets no marker options and
// takes its value from the call.
nb::dict scheduler_options() {
  nb::dict options;
  options["envvar"] = "PHOTONYX_DASK_SCHEDULER";
  options["metavar"] = "ADDRESS";
  return options;
}

// One parameter as both front ends need it. It holds Python objects, which is why the table is
// built by a function during module initialisation, when the interpreter runs, and is not a
// constant like kOwnNames.
struct Row {
  const char* name;
  // Ties the parameter to the member of VerifyArguments that holds its value. The name and the
  // member are paired by hand in each row, so a new option needs both.
  host::ArgumentField<verify::VerifyArguments> field;
  bool positional;
  nb::object type;
  nb::object default_value;
  std::string help;
  // Empty for the positional `patterns`; otherwise the spellings on the command line, such as
  // "--jobs" and "-j", or an on/off pair in one string for a flag with two forms.
  std::vector<std::string> option_names;
  nb::dict marker_options = {};
};

// One row per parameter, in the command's order: the command and the function share them.
std::vector<Row> rows() {
  using A = verify::VerifyArguments;
  // Shared by the rows that take a string or a flag; each row keeps its own reference to the type.
  nb::object text = builtin("str");
  nb::object flag = builtin("bool");
  // clang-format off
  return {
      {"patterns", &A::patterns, true, optional_of(typing("List")[text]), nb::none(),
       "Shell-style patterns of the cells to check, matched against the name or folder/name ('mzi_*', "
       "'filters/*'); default: every cell.", {}},
      {"references", &A::references, false, optional_of(text), nb::none(),
       "The folder of the reference netlists (default: the 'references' setting of the tool.photonyx.lvs table "
       "in pyproject.toml, else references/ in the project).", {"--references"}},
      {"pdk", &A::pdk, false, optional_of(text), nb::none(),
       "The PDK to build the cells with (default: the project's). Outside a project it is required, and its "
       "own cells are checked.", {"--pdk"}},
      {"jobs", &A::jobs, false, builtin("int"), nb::int_(1),
       "Check the cells in N worker processes (0: one per usable core); 1 checks them in this process.",
       {"--jobs", "-j"}},
      {"tolerance", &A::tolerance, false, optional_of(builtin("float")), nb::none(),
       "Ports of two instances that lie this close (um) without being joined are near misses (default: "
       "the check's, 0.01).", {"--tolerance"}},
      {"extra_checks", &A::extra_checks, false, flag, nb::bool_(true),
       "Check components, cell ports, joint widths and near misses, as photonyx lvs does; "
       "--no-extra-checks gives only the four categories of optical_lvs.", {"--extra-checks/--no-extra-checks"}},
      {"match", &A::match, false, text, nb::str("names"),
       "How layout instances find their reference instances: 'names', or 'topology' (by the circuit's "
       "structure), as photonyx lvs --match does.", {"--match"}},
      {"skip_unchanged", &A::skip_unchanged, false, flag, nb::bool_(false),
       "Report the last result of each cell whose source, reference, options and versions are those it "
       "was found with, marked unchanged, without checking it again.", {"--skip-unchanged"}},
      {"json", &A::json, false, optional_of(text), nb::none(),
       "Also write the report as JSON to this file; '-' writes it to standard output.", {"--json"}},
      {"junit", &A::junit, false, optional_of(text), nb::none(),
       "Also write the results as JUnit XML, one test case per cell, for CI.", {"--junit"}},
      {"html", &A::html, false, optional_of(text), nb::none(),
       "Also write one self-contained HTML page: the summary table, and each failing cell's counts, "
       "items and pictures.", {"--html"}},
      {"require_references", &A::require_references, false, flag, nb::bool_(false),
       "A cell without a reference fails the run (exit status 1).", {"--require-references"}},
      {"executor", &A::executor, false, optional_of(text), nb::str("local"),
       "Where the cells are checked: 'local' (this machine, see --jobs) or 'dask' (the workers of the Dask "
       "scheduler --scheduler names, which need this project's path and Python environment).", {"--executor"}},
      {"scheduler", &A::scheduler, false, optional_of(text), nb::none(),
       "The Dask scheduler's address (tcp://HOST:PORT) for --executor dask.", {"--scheduler"}, scheduler_options()},
      {"retries", &A::retries, false, builtin("int"), nb::int_(1),
       "With --executor dask: how often a cell whose worker died is checked again (a cell that fails is not).",
       {"--retries"}},
      {"shard", &A::shard, false, optional_of(text), nb::none(),
       "Check only shard K of N: the cells split round robin in natural order of their names, so that N runs "
       "(the jobs of a CI matrix) check every cell once; the report is verify_report.shard-K-of-N.json "
       "(photonyx merge-reports joins them).", {"--shard"}},
  };
  // clang-format on
}

// command_impl and function_impl give both descriptions a plain function pointer of the same
// shape. Both receive the same VerifyArguments, so the two ways in differ only in which function
// of the verify namespace they call.
nb::object command_impl(const verify::VerifyArguments& arguments) { return verify::run_command(arguments); }
nb::object function_impl(const verify::VerifyArguments& arguments) { return verify::verify_cells(arguments); }

}  // namespace

PHOTONYX_MODULE(verify, m) {
  // Must come first: the last statement of this initialiser reads `app` from the module, and the
  // plan finds `_iter_cells`, the settings and the rest through the names bound here and below.
  const batch::CommandModule module(m, kModuleName,
                                    {"SETTINGS", "s", "find_tessel_project_dir", "cli_environment", "get_active_pdk",
                                     "get_custom_cell_names", "get_cell_path", "logger", "app", "mw"});
  // Each source module is imported while this one is being imported, so a missing module or
  // attribute makes the import of this module fail at once and not in the middle of a run.
  for (const OwnName& n : kOwnNames) {
    nb::object source = nb::module_::import_(n.module);
    // A null attribute binds the module itself, as for `exits`. Otherwise the attribute's present
    // value is bound: rebinding the name in its source module later does not change what is bound
    // here.
    m.attr(n.bound_as) = n.attribute == nullptr ? source : source.attr(n.attribute);
  }
  batch::bind_iter_cells<VerifyModule>(m);

  // The command is described as having no result, while the function below returns the report as a
  // dict. Both start without parameters and are filled from rows().
  host::CommandDescription<verify::VerifyArguments> command{
      "verify", kModuleName, kCommandDoc, {}, host::CommandResult::none, &command_impl};
  host::FunctionDescription<verify::VerifyArguments> function{"verify_cells",  kModuleName,   kFunctionDoc, {},
                                                              builtin("dict"), &function_impl};
  // One pass fills both parameter lists, so the command and the function cannot drift apart in
  // names, order or defaults.
  for (Row& row : rows()) {
    command.parameters.push_back({row.name, row.field, row.positional, row.type, row.default_value, row.help,
                                  row.option_names, row.marker_options});
    // Only `patterns` differs in type: the command declares a List, the function the wider
    // Sequence, so that a tuple fits its annotation too. The std::string makes this a comparison
    // of characters, not of pointers.
    nb::object plain = row.name == std::string("patterns") ? optional_of(typing("Sequence")[builtin("str")]) : row.type;
    // The function takes no help text, option names or marker options; those mean something on a
    // command line only.
    function.parameters.push_back({row.name, row.field, plain, row.default_value});
  }
  m.attr("verify_cells") = host::make_function<VerifyFunction>(m, function);
  // A Dask worker's side of a cell (photonyx.core.cli.dask_cells): not for callers of their own.
  m.def("_build_on_worker", &verify::build_on_worker, nb::arg("index"), nb::arg("spec"), nb::arg("factory").none(),
        nb::arg("retry"), "Checks one cell of a run on a Dask worker; returns its result, encoded.");
  // A check writes its files whole each time: a retried cell is checked again.
  m.def(
      "_committed_on_worker", [](nb::handle, std::int64_t) { return nb::none(); }, nb::arg("spec"),
      nb::arg("started_ns"), "For a retried cell: always None, a check is made again.");
  // Works as `@app.command()` does in Python: the call without arguments gives a decorator, which
  // registers the command, and what it returns becomes the module's `verify`. It comes last, once
  // both parameter lists are complete.
  m.attr("verify") = m.attr("app").attr("command")()(host::make_command<VerifyModule>(m, command));
}
