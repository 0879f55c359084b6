// The library command: set-up under a warnings scope, then each cell of the PDK built with its
// output going to its log file, one console line per cell, a summary and a build report, and an
// exit status at the end.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/console.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/policy.hpp"
#include "host/batch/run.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_library/library.hpp"

namespace photonyx::cli::library {
namespace {

namespace batch = host::batch;
namespace paths = photonyx::batch::paths;

struct LibraryPlan {
  std::string out_dir;  // <build>/gds/pdk
  std::string log_dir;  // <build>/log/pdk
  std::vector<nb::object> names;
  nb::object kit;
  nb::object kit_name;  // as checked: what Dask workers activate
};

// Set-up: checks, directories, the build tree's lock, the PDK activated, one snapshot of its cell
// names.
LibraryPlan set_up(const host::Services& host, const batch::CommandArguments& arguments, batch::BatchRun& run) {
  LibraryPlan plan;
  nb::object kit;
  {
    // Importing and activating a kit may warn about what it draws; none of that is the user's
    // business here. The settings come back whatever ends the scope.
    const host::WarningsScope quiet;
    nb::tuple checked = host::unpack(
        host.lookup("_validate_assemble_library_args")(arguments.path, arguments.pdk, arguments.on_error), 3);
    const std::string build = host::fs_path(checked[0], "build directory");
    run.set_stop_on_error(batch::stops_on_error(checked[2]));
    plan.out_dir = paths::join(build, {"gds", "pdk"});
    plan.log_dir = paths::join(build, {"log", "pdk"});
    run.set_folders(plan.out_dir, plan.log_dir);
    run.check_links();
    host::make_directories(plan.out_dir);
    host::make_directories(paths::join(plan.out_dir, "ports"));
    host::make_directories(plan.log_dir);
    // Before the kit is imported, which may take long: a second run on the tree fails at once.
    run.lock();
    kit = host.import_pdk(checked[1]);
    kit.attr("activate")();
    plan.kit_name = checked[1];
  }
  plan.kit = kit;
  std::vector<nb::object> names;
  for (nb::handle name : kit.attr("cells")) names.push_back(nb::borrow(name));
  const std::vector<bool> mine = run.shard_members(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (mine[i]) plan.names.push_back(std::move(names[i]));
  }
  return plan;
}

// Where the cell's files go. A name that cannot be a file name below the build directory gets only
// a log, directly in the log folder, under a name any file system takes.
batch::CellFiles cell_files(const LibraryPlan& plan, nb::handle name, const batch::FileLimits& limits) {
  const std::string file_name = host::path_bytes(name);
  batch::CellFiles files;
  if (file_name.find('\0') != std::string::npos) {
    files.refusal = batch::nul_refusal(name);
  } else if (paths::escapes_tree(file_name)) {
    files.refusal = batch::escaping_refusal(name, "build directory");
  } else {
    files.gds = paths::join(plan.out_dir, file_name + ".gds");
    files.ports = paths::join(plan.out_dir, {"ports", file_name + ".json"});
    files.log = paths::join(plan.log_dir, file_name + ".log");
    const std::string link = batch::link_in_files(files, plan.out_dir, plan.log_dir);
    if (!link.empty()) {
      files.refusal = batch::link_refusal(name, link);
    } else if (batch::fits_file_system(files, limits)) {
      return files;
    } else {
      files.refusal = batch::length_refusal(name, limits);
    }
  }
  files.gds.clear();
  files.ports.clear();
  files.log = paths::join(plan.log_dir, batch::refused_stem(file_name, limits) + ".log");
  return files;
}

class LibraryWork : public batch::CellWork {
 public:
  LibraryWork(const host::Services& host, const LibraryPlan& plan, batch::BatchRun& run)
      : host_(host), plan_(plan), run_(run) {}

  std::optional<batch::CellEntry> next_entry() override {
    if (next_ == plan_.names.size()) return std::nullopt;
    const nb::object& cell_name = plan_.names[next_++];
    // N, the cell name converted to text (a text name unchanged).
    nb::object name = host::is_text(cell_name) ? cell_name : nb::object(host::text_of(cell_name));
    batch::CellEntry entry;
    entry.files = cell_files(plan_, name, run_.limits());
    entry.name = std::move(name);
    entry.kind = " pdk  ";
    if (run_.discovery() != nullptr) entry.source = source_of(entry.name);
    return entry;
  }

  // The file that defines the kit's cell, when it can be told: a cell without one is known by
  // the PDK's identity alone.
  std::string source_of(nb::handle name) const {
    try {
      nb::object cells = plan_.kit.attr("cells");
      if (!host::truth(cells.attr("__contains__")(name))) return {};
      return host::absolute_path(host_.get_cell_path(cells[name]));
    } catch (nb::python_error& e) {
      if (!host::is_general_error(e)) throw;
      return {};
    }
  }

  batch::CellResult build(const batch::CellEntry& cell) override {
    const std::string name_text = host::utf8(cell.name);
    batch::CellOutputs outputs(cell.files);
    nb::object failure;
    nb::object component;
    bool interrupted = false;
    // If the log's guard absorbs an error that escaped the build, the outcome below is what was
    // recorded before it: possibly neither a failure nor a component.
    host::with_context(host_.maybe_open(cell.files.log, "w"), [&](nb::handle stream) {
      const host::RedirectedStreams redirect(stream);
      try {
        failure = host::guarded_step([&] {
          batch::build_cell(host_, cell.files, outputs, [&] {
            component = host_.get_component(cell.name);
            return component;
          });
          host::write_text(stream, batch::success_sentence(name_text) + "\n");
        });
      } catch (nb::python_error& e) {
        // An interruption: nothing new of the cell stays, and its log says so before it passes on.
        run_.hold_interrupts();
        outputs.discard();
        interrupted = true;
        host::write_text(stream, batch::interrupted_record("INTERRUPTED: ", batch::interruption_text(e)));
        throw;
      }
      if (!failure.is_valid()) return;
      outputs.keep_complete();
      batch::write_failure(stream, "ERROR\n", failure);
      host::write_text(stream, outputs.removal_record());
    });

    batch::CellResult result = batch::cell_result(outputs, failure);
    if (!failure.is_valid() && (interrupted || !component.is_valid() || component.is_none())) {
      // The guard absorbed what ended the build: nothing says whether the cell was built.
      result.kind = batch::CellResult::Kind::no_outcome;
    }
    return result;
  }

  void lost(const batch::CellEntry& cell, const std::string& why, bool interrupted,
            const std::string& removed) override {
    // What the worker wrote to the log before it died stays; the reason follows it.
    const std::string record = interrupted ? "INTERRUPTED: " + why + ".\n" : "ERROR\n" + why + "\n" + removed;
    host::with_context(host_.maybe_open(cell.files.log, "a"),
                       [&](nb::handle stream) { host::write_text(stream, record); });
  }

 private:
  const host::Services& host_;
  const LibraryPlan& plan_;
  batch::BatchRun& run_;
  std::size_t next_ = 0;
};

}  // namespace

nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry) {
  const host::Services host = batch::services();
  // The cell's files come with it: the worker's plan has no folders of its own.
  // Never destroyed, like the worker's run: the interpreter may be gone by the time statics are.
  static const LibraryPlan* const plan = new LibraryPlan();  // NOLINT(cppcoreguidelines-owning-memory)
  LibraryWork work(host, *plan, batch::worker_run());
  return batch::build_on_worker(work, index, spec, factory, retry);
}

nb::tuple validate_args(nb::handle path, nb::handle pdk, nb::handle on_error) {
  host::require_text(path, "_validate_assemble_library_args: 'path'");
  host::require_text(pdk, "_validate_assemble_library_args: 'pdk'");
  host::require_text(on_error, "_validate_assemble_library_args: 'on_error'");
  nb::str policy = batch::normalised_policy(on_error);

  // Only the exact texts "" and "build" mean the project's build directory.
  std::string build = host::path_bytes(path);
  if (build.empty() || build == "build") build = paths::join(batch::services().find_tessel_project_dir(), "build");
  build = host::absolute_path(build);
  if (host::is_regular_file(build)) throw photonyx::ValueError("Given build path is not a directory");
  host::make_directories(build);

  // Trimmed only: the host finds a PDK by its name in any case (import_pdk), and a lower-cased name
  // would miss a PDK that two names of different case tell apart.
  nb::object kit_name = pdk.attr("strip")();
  return nb::make_tuple(host::path_text(build), kit_name, policy);
}

nb::object check_path(const batch::LineCheck& check) {
  if (check.completing() || !host::is_text(check.value)) return check.value;
  const std::string given = host::path_bytes(check.value);
  if (!given.empty() && given != "build") return check.value;
  const batch::ProjectLookup project = batch::look_up_project(batch::services());
  if (project.root || project.unknown) return check.value;
  host::raise_usage_error(host::utf8(host::repr_of(check.value)) +
                              " names the build folder of the current project, and there is none (" + project.missing +
                              "): outside a project, give the build folder as PATH (./build, say) and the PDK with "
                              "--pdk NAME",
                          "'path'");
}

nb::object check_pdk(const batch::LineCheck& check) {
  if (check.completing() || !check.value.is_none()) return check.value;
  const batch::ProjectLookup project = batch::look_up_project(batch::services());
  if (project.unknown) return check.value;
  if (!project.root) {
    host::raise_usage_error(
        "no PDK given, and no project to take one from (" + project.missing + "): name the PDK with --pdk NAME",
        "'--pdk'");
  }
  host::raise_usage_error(
      "the project in " + *project.root + " names no PDK in its settings: name the PDK to build with --pdk NAME",
      "'--pdk'");
}

nb::object run_command(const batch::CommandArguments& arguments) {
  host::require_text(arguments.pdk, "assemble_library: 'pdk'");
  host::require_text(arguments.on_error, "assemble_library: 'on_error'");

  const host::Services host = batch::services();
  batch::RunSettings settings;
  settings.command = "assemble-library";
  settings.arguments = batch::report_arguments(arguments);
  settings.skip_existing = arguments.skip_existing;
  settings.fail_on_error = arguments.fail_on_error;
  settings.skip_unchanged = arguments.skip_unchanged;
  settings.explain = arguments.explain;
  settings.shard = batch::shard_of(arguments.shard, "assemble_library");
  batch::ExecutorOptions executor_options = batch::executor_options(arguments, "assemble_library");
  batch::BatchRun run(std::move(settings));
  try {
    const LibraryPlan plan = set_up(host, arguments, run);
    executor_options.module = "photonyx.core.cli.assemble_library";
    executor_options.pdk = plan.kit_name;
    for (const nb::object& name : plan.names) run.add_selected(name);
    if (arguments.skip_unchanged) {
      batch::RunFacts facts;
      facts.versions = batch::version_facts();
      facts.pdk = batch::pdk_identity(plan.kit, plan.kit_name, {});
      facts.options = {{"--pdk", host::utf8(host::text_of(plan.kit_name))}};
      run.use_state(std::move(facts), batch::pdk_folders(plan.kit, {}), plan.kit.attr("cells"),
                    host::current_directory());
    }
    LibraryWork work(host, plan, run);
    batch::WorkBuilder builder(run, work);
    const std::unique_ptr<photonyx::batch::Executor> executor = batch::make_executor(executor_options, builder);
    host::raise_exit(run.execute(work, *executor, host));
  } catch (...) {
    run.end_abnormally(std::current_exception());
    throw;
  }
}

}  // namespace photonyx::cli::library
