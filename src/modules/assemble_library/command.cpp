// The library command: set-up under a warnings scope, then each cell of the PDK built with its
// output going to its log file, one console line per cell, and an exit status at the end.
#include <string>
#include <vector>

#include "core/cli/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/console.hpp"
#include "host/batch/policy.hpp"
#include "host/platform.hpp"
#include "modules/assemble_library/library.hpp"

namespace photonyx::cli::library {
namespace {

namespace batch = host::batch;

struct LibraryPlan {
  std::string out_dir;  // <build>/gds/pdk
  std::string log_dir;  // <build>/log/pdk
  std::vector<nb::object> names;
  bool skip_existing = true;
  bool stop_on_error = false;
};

// Set-up: checks, directories, the PDK activated, one snapshot of its cell names.
LibraryPlan set_up(const host::Services& host, const batch::CommandArguments& arguments) {
  LibraryPlan plan;
  plan.skip_existing = arguments.skip_existing;
  nb::object kit;
  {
    // Importing and activating a kit may warn about what it draws; none of that is the user's
    // business here. The settings come back whatever ends the scope.
    const host::WarningsScope quiet;
    nb::tuple checked = host::unpack(
        host.lookup("_validate_assemble_library_args")(arguments.path, arguments.pdk, arguments.on_error), 3);
    const std::string build = host::fs_path(checked[0], "build directory");
    plan.stop_on_error = batch::stops_on_error(checked[2]);
    plan.out_dir = paths::join(build, {"gds", "pdk"});
    plan.log_dir = paths::join(build, {"log", "pdk"});
    host::make_directories(plan.out_dir);
    host::make_directories(paths::join(plan.out_dir, "ports"));
    host::make_directories(plan.log_dir);
    kit = host.import_pdk(checked[1]);
    kit.attr("activate")();
  }
  for (nb::handle name : kit.attr("cells")) plan.names.push_back(nb::borrow(name));
  return plan;
}

// Where the cell's files go: a name that could leave the build directory gets a flattened log name.
batch::CellFiles cell_files(const LibraryPlan& plan, const std::string& file_name) {
  const bool escapes = paths::escapes_tree(file_name);
  return {escapes, paths::join(plan.out_dir, file_name + ".gds"),
          paths::join(plan.out_dir, {"ports", file_name + ".json"}),
          paths::join(plan.log_dir, (escapes ? paths::flattened_name(file_name) : file_name) + ".log")};
}

struct CellOutcome {
  nb::object failure;    // the error of the general class the build raised, if any
  nb::object component;  // what mw.get_component gave, if anything
  bool stop = false;     // the failure ends the command
};

CellOutcome build_cell(const host::Services& host, const LibraryPlan& plan, nb::handle name,
                       const batch::CellFiles& files) {
  CellOutcome out;
  const std::string name_text = host::utf8(name);
  // If the log's guard absorbs an error that escaped the build, the outcome below is what was
  // recorded before it: possibly neither a failure nor a component.
  host::with_context(host.maybe_open(files.log, "w"), [&](nb::handle stream) {
    const host::RedirectedStreams redirect(stream);
    out.failure = host::guarded_step([&] {
      batch::build_cell(host, name, files, "build directory", [&] {
        out.component = host.get_component(name);
        return out.component;
      });
      host::write_text(stream, batch::success_sentence(name_text) + "\n");
    });
    if (!out.failure.is_valid()) return;
    batch::write_failure(stream, "ERROR\n", out.failure);
    out.stop = plan.stop_on_error;
  });
  return out;
}

void build_cells(const host::Services& host, const LibraryPlan& plan) {
  for (const nb::object& cell_name : plan.names) {
    const nb::str name = PyUnicode_Check(cell_name.ptr()) ? nb::borrow<nb::str>(cell_name) : host::text_of(cell_name);
    const batch::CellFiles files = cell_files(plan, host::path_bytes(name));
    if (files.already_built(plan.skip_existing)) continue;
    files.make_folders();
    const batch::CellLine line(" pdk  ", name);

    const CellOutcome outcome = build_cell(host, plan, name, files);

    if (outcome.stop) batch::stop_after_failure(outcome.failure);
    if (outcome.failure.is_valid()) {
      line.failed(host);
      continue;
    }
    if (!outcome.component.is_valid() || outcome.component.is_none()) {
      line.failed(host);
      host::raise_exit(2);
    }
    line.built(host, files.gds);
  }
}

}  // namespace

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

  nb::object kit_name = pdk.attr("lower")().attr("strip")();
  return nb::make_tuple(host::path_text(build), kit_name, policy);
}

nb::object run_command(const batch::CommandArguments& arguments) {
  host::require_text(arguments.pdk, "assemble_library: 'pdk'");
  host::require_text(arguments.on_error, "assemble_library: 'on_error'");

  const host::Services host = batch::services();
  const LibraryPlan plan = set_up(host, arguments);
  build_cells(host, plan);
  host::raise_exit(0);
}

}  // namespace photonyx::cli::library
