// The skeleton of a batch-build command module, and the arguments both commands take.
//
// Both modules load the same way: the platform, the host names bound as the module's own
// attributes, the PDK default read from the settings once, the cell selection `_iter_cells`, and
// the command registered with the host's Typer app as the module's attribute of the command's
// name. Every shared object links its own copy of photonyx_batch (hidden symbols), so services()
// always reaches the module of the shared object it runs in.
//
//   PHOTONYX_MODULE(assemble_library, m) {
//     const host::batch::CommandModule module(m, "photonyx.core.cli.assemble_library",
//                                             {"SETTINGS", "s", "app", "logger", ...});
//     nb::object default_pdk = module.default_pdk();         // TypeError unless a text or None
//     m.def("_validate_assemble_library_args", ...);
//     module.add_command<LibraryTag>(describe(default_pdk));  // m.assemble_library = app.command()(...)
//   }
//
//   nb::object run(const host::batch::CommandArguments& a) {  // later, called by Typer
//     const host::Services host = host::batch::services();
//     const host::batch::ExecutorOptions options = host::batch::executor_options(a, "assemble_library");
//     ...
//   }
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "core/batch/shard.hpp"

#include "host/batch/executors.hpp"
#include "host/batch/iter_cells.hpp"
#include "host/command.hpp"
#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

// path, pdk, on_error, skip_existing, fail_on_error, skip_unchanged, explain and jobs, as the command
// was called.
struct CommandArguments {
  nb::object path;
  nb::object pdk;
  nb::object on_error;
  bool skip_existing = false;
  bool fail_on_error = false;
  bool skip_unchanged = false;
  bool explain = false;
  nb::object jobs;
  nb::object executor;   // "local" or "dask"
  nb::object scheduler;  // the Dask scheduler's address, or None
  nb::object retries;    // how often a cell whose Dask worker died is built again
  nb::object shard;      // "K/N", or None: every cell
};

using CommandParameters = std::vector<CommandParameter<CommandArguments>>;

// The host names of the loaded command module, looked up at call time.
Services services();

class CommandModule {
 public:
  // Loads the platform, keeps `module` for services() and binds `host_names` (host/services.hpp).
  // `qualified_name` (e.g. "photonyx.core.cli.assemble_library") names the module in errors.
  CommandModule(nb::module_& module, const char* qualified_name, std::initializer_list<const char*> host_names);

  nb::object settings() const;  // the bound SETTINGS
  // SETTINGS.pdk.name, read now: later changes to the settings do not move a default made from it.
  // A TypeError naming the module when it is neither a text nor None.
  nb::object default_pdk() const;

  // Binds _iter_cells and registers `command` with the host's Typer app (app.command()), under
  // the command's name.
  template <class Tag>
  void add_command(const CommandDescription<CommandArguments>& command) const {
    bind_iter_cells<Tag>(module_);
    nb::object function = make_command<Tag>(module_, command);
    module_.attr(command.name.c_str()) = module_.attr("app").attr("command")()(function);
  }

 private:
  nb::module_& module_;
  const char* qualified_name_;
};

// Python's str and bool, the types of the commands' parameters.
nb::object text_type();
nb::object bool_type();

// Typer's marker options of a flag: no value placeholder in --help (a flag takes none).
nb::dict flag_options();

// --on-error, the same in both commands: a text, "continue" by default, that the command line
// checks (command_line.hpp) and --help shows as continue|stop; a type checker sees
// Literal["continue", "stop"].
CommandParameter<CommandArguments> on_error_parameter(nb::module_& m);
// --fail-on-error, the same in both commands: a flag, off by default.
CommandParameter<CommandArguments> fail_on_error_parameter();
// --skip-unchanged and --explain, the same in both commands: flags, off by default.
void add_unchanged_parameters(CommandParameters& parameters);
// --jobs/-j, the same in both commands: an integer, 1 by default.
CommandParameter<CommandArguments> jobs_parameter();
// --executor, --scheduler (or PHOTONYX_DASK_SCHEDULER) and --retries, the same in every command.
CommandParameter<CommandArguments> executor_parameter();
CommandParameter<CommandArguments> scheduler_parameter();
CommandParameter<CommandArguments> retries_parameter();
// --shard K/N, the same in every command.
CommandParameter<CommandArguments> shard_parameter();
// The shard `shard` (a text "K/N", or None) names; a malformed one is the command line's usage
// error, a value that is no text a TypeError naming `command`.
std::optional<photonyx::batch::Shard> shard_of(nb::handle shard, const char* command);
// Appends the options that choose how the cells are built (--jobs, --skip-unchanged, --explain,
// --executor, --scheduler, --retries, --shard), the last of both commands.
void add_executor_parameters(CommandParameters& parameters);

// The Dask cluster that --executor dask asks for, reached now (host/batch/dask_executor.hpp), or an
// invalid object for a local build. Refused values are the command line's usage errors; a
// scheduler that cannot be reached is a ConnectionError, Dask not installed a RuntimeError naming
// the extra.
nb::object cluster_for(nb::handle executor, nb::handle scheduler, nb::handle retries, std::size_t jobs,
                       const char* command);

// The number of worker processes `jobs` asks for: 0 means one per usable core. A value that is no
// integer is a TypeError naming `command`; a negative one the command line's usage error
// (typer.BadParameter), as for any refused option value.
std::size_t worker_count(nb::handle jobs, const char* command);

// What the options ask of the executor (host/batch/executors.hpp), checked as worker_count checks;
// with --executor dask, the cluster is reached here, before the command writes anything.
ExecutorOptions executor_options(const CommandArguments& arguments, const char* command);

// The arguments as the build report shows them.
nb::dict report_arguments(const CommandArguments& arguments);

}  // namespace photonyx::host::batch
