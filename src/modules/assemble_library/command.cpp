// The library command: set-up under a warnings scope, then each cell of the PDK built with its
// output going to its log file, one console line per cell, and an exit status at the end.
#include <string>
#include <string_view>
#include <vector>

#include "modules/assemble_library/library.hpp"
#include "core/cli/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/policy.hpp"
#include "host/platform.hpp"

namespace photonyx::cli::library {
namespace {

nb::handle g_module;

constexpr std::string_view kSuccess = "SUCCESS: Succesfully built '";

struct LibraryPlan {
  std::string out_dir;  // <build>/gds/pdk
  std::string log_dir;  // <build>/log/pdk
  std::vector<nb::object> names;
  bool skip_existing = true;
  bool stop_on_error = false;
};

// Set-up: checks, directories, the PDK activated, one snapshot of its cell names.
LibraryPlan set_up(const host::Services& host, nb::handle path, nb::handle pdk, nb::handle on_error,
                   bool skip_existing) {
  LibraryPlan plan;
  plan.skip_existing = skip_existing;
  nb::object kit;
  {
    // Importing and activating a kit may warn about what it draws; none of that is the user's
    // business here. The settings come back whatever ends the scope.
    const host::WarningsScope quiet;
    nb::tuple checked = host::unpack(host.lookup("_validate_assemble_library_args")(path, pdk, on_error), 3);
    const std::string build = host::fs_path(checked[0], "build directory");
    plan.stop_on_error = host::require_text(checked[2], "on-error policy") == kStop;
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

struct CellOutcome {
  nb::object failure;    // the error of the general class the build raised, if any
  nb::object component;  // what mw.get_component gave, if anything
  bool stop = false;     // the failure ends the command
};

CellOutcome build_cell(const host::Services& host, const LibraryPlan& plan, nb::handle name, const std::string& gds,
                       const std::string& ports, const std::string& log, bool escapes) {
  CellOutcome out;
  const std::string name_text = host::utf8(name);
  // If the log's guard absorbs an error that escaped the build, the outcome below is what was
  // recorded before it: possibly neither a failure nor a component.
  host::with_context(host.maybe_open(log, "w"), [&](nb::handle stream) {
    const host::RedirectedStreams redirect(stream);
    try {
      if (escapes) {
        host::raise_error(PyExc_ValueError,
                          "cell name " + host::utf8(host::repr_of(name)) +
                              " would put files outside the build directory (it is absolute or has a '..' "
                              "segment); not built");
      }
      out.component = host.get_component(name);
      out.component.attr("write")(host::path_text(gds));
      nb::object port_list = host.try_get_ports(out.component);
      host::with_context(host.maybe_open(ports, "w"),
                         [&](nb::handle file) { host::write_text(file, host::json_text(port_list)); });
      host::write_text(stream, std::string(kSuccess) + name_text + ".gds'.\n");
    } catch (nb::python_error& e) {
      if (!host::is_general_error(e)) throw;
      out.failure = nb::borrow(e.value());
      host::write_text(stream, "ERROR\n");
      host::print_traceback(out.failure, stream);
      out.stop = plan.stop_on_error;
    }
  });
  return out;
}

void build_cells(const host::Services& host, const LibraryPlan& plan) {
  for (const nb::object& cell_name : plan.names) {
    const nb::str name = PyUnicode_Check(cell_name.ptr()) ? nb::borrow<nb::str>(cell_name) : host::text_of(cell_name);
    const std::string file_name = host::path_bytes(name);
    // A name that could leave the build directory gets no GDSII or ports path, and a flattened log name.
    const bool escapes = paths::escapes_tree(file_name);
    const std::string gds = paths::join(plan.out_dir, file_name + ".gds");
    const std::string ports = paths::join(plan.out_dir, {"ports", file_name + ".json"});
    const std::string log =
        paths::join(plan.log_dir, (escapes ? paths::flattened_name(file_name) : file_name) + ".log");
    if (!escapes && plan.skip_existing && host::path_exists(gds)) continue;

    if (!escapes) {
      host::make_directories(paths::dirname(gds));
      host::make_directories(paths::dirname(ports));
    }
    host::make_directories(paths::dirname(log));
    const nb::str message = host::concat_text({host::make_text("[ pdk  ] "), name, host::make_text("... ")});

    const CellOutcome outcome = build_cell(host, plan, name, gds, ports, log, escapes);

    if (outcome.stop) {
      // No console line for the cell: the outcome goes to the (restored) standard streams.
      host::write_text(host::standard_output(), "FAILED.\n");
      host::write_text(host::standard_error(),
                       host::concat_text({host::text_of(outcome.failure), host::make_text("\n")}));
      host::raise_exit(1);
    }
    if (outcome.failure.is_valid()) {
      host.log_error(host::concat_text({message, host::make_text("FAILED.")}));
      continue;
    }
    if (!outcome.component.is_valid() || outcome.component.is_none()) {
      host.log_error(host::concat_text({message, host::make_text("FAILED.")}));
      host::raise_exit(2);
    }
    host.log_info(host::concat_text({message, host::make_text("SUCCESS. -> "), host::path_text(gds)}));
  }
}

}  // namespace

void set_module(nb::handle m) {
  // The module lives as long as the process; keep it so even if it leaves sys.modules.
  g_module = m.inc_ref();
}

host::Services services() { return host::Services(g_module); }

nb::tuple validate_args(nb::handle path, nb::handle pdk, nb::handle on_error) {
  host::require_text(path, "_validate_assemble_library_args: 'path'");
  host::require_text(pdk, "_validate_assemble_library_args: 'pdk'");
  host::require_text(on_error, "_validate_assemble_library_args: 'on_error'");
  nb::str policy = normalised_policy(on_error);

  // Only the exact texts "" and "build" mean the project's build directory.
  std::string build = host::path_bytes(path);
  if (build.empty() || build == "build") build = paths::join(services().find_tessel_project_dir(), "build");
  build = host::absolute_path(build);
  if (host::is_regular_file(build)) throw photonyx::ValueError("Given build path is not a directory");
  host::make_directories(build);

  nb::object kit_name = pdk.attr("lower")().attr("strip")();
  return nb::make_tuple(host::path_text(build), kit_name, policy);
}

nb::object run_command(const CommandArguments& arguments) {
  const nb::object& path = arguments.path;
  const nb::object& pdk = arguments.pdk;
  const nb::object& on_error = arguments.on_error;
  const bool skip_existing = arguments.skip_existing;
  host::require_text(pdk, "assemble_library: 'pdk'");
  host::require_text(on_error, "assemble_library: 'on_error'");

  const host::Services host = services();
  const LibraryPlan plan = set_up(host, path, pdk, on_error, skip_existing);
  build_cells(host, plan);
  host::raise_exit(0);
}

}  // namespace photonyx::cli::library
