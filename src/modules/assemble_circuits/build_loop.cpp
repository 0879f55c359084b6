// The circuit build loop: busy markers first, then each cell built with its output captured in
// memory, its files written, its marker removed and one console line logged.
#include <string>
#include <vector>

#include "modules/assemble_circuits/circuits.hpp"
#include "core/cli/paths.hpp"
#include "host/platform.hpp"

namespace photonyx::cli::circuits {
namespace {

constexpr std::string_view kSuccess = "SUCCESS: Succesfully built '";

struct Pair {
  nb::object name;     // the cell name, a text
  nb::object factory;
};

// `for cell_name, cell in selection`: exactly two values.
Pair unpack(nb::handle item) {
  nb::tuple t = host::unpack(item, 2);
  host::require_text(t[0], "cell name");
  return {nb::borrow(t[0]), nb::borrow(t[1])};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where one cell's files go. The source file's location relative to the project folder is
// mirrored below each root.
class CellPaths {
 public:
  CellPaths(const BuildPlan& plan, const std::string& cell_path, const std::string& cell_name)
      : cell_name_(cell_name), escapes_(paths::escapes_tree(cell_name)) {
    // posixpath.relpath needs the working directory only for a relative source path.
    const std::string cwd = paths::is_absolute(cell_path) ? std::string() : host::current_directory();
    const std::string relative = paths::relpath(cell_path, plan.pics_path, cwd);
    gds_folder_ = paths::dirname(paths::join(plan.out_dir, relative));
    log_folder_ = paths::dirname(paths::join(plan.log_dir, relative));
  }

  // A name that could leave the build tree is never used as a file name: its marker and log take
  // the flattened form, and it gets no GDSII or ports path at all.
  bool escapes() const { return escapes_; }
  std::string gds() const { return paths::join(gds_folder_, cell_name_ + ".gds"); }
  std::string ports() const {
    const std::string gds_path = gds();
    const std::string base = paths::basename(gds_path);
    return paths::join(paths::dirname(gds_path), {"ports", base.substr(0, base.size() - 4) + ".json"});
  }
  std::string log() const { return paths::join(log_folder_, file_stem() + ".log"); }
  std::string busy() const { return paths::join(log_folder_, file_stem() + ".busy.log"); }

 private:
  std::string file_stem() const { return escapes_ ? paths::flattened_name(cell_name_) : cell_name_; }

  std::string cell_name_;
  bool escapes_;
  std::string gds_folder_;
  std::string log_folder_;
};

// Writes the text that `text()` makes to `path` through the host's guard. The text is made inside
// the guard, so that the guard sees a failure to make it, as it sees a failure to write. If the
// guard absorbs an error, the command goes on as if the write had succeeded: the host's guard decides.
template <class MakeText>
void write_through(const host::Services& host, const std::string& path, MakeText&& text) {
  host::with_context(host.maybe_open(path, "w"), [&](nb::handle stream) { host::write_text(stream, text()); });
}

void remove_if_present(const host::Services& host, const std::string& path) {
  if (host::path_exists(path)) host.maybe_remove(path);
}

nb::object unsafe_name_error(nb::handle cell_name) {
  return host::make_error(
      PyExc_ValueError,
      "cell name " + host::utf8(host::repr_of(cell_name)) +
          " would put files outside the build tree (it is absolute or has a '..' segment); not built");
}

// Builds one cell with the standard streams pointed at `buffer`. Returns the caught error of the
// general class, or an invalid object on success; any other error passes on, after the streams
// are restored.
nb::object build_one(const host::Services& host, const Pair& cell, const CellPaths& where, nb::handle buffer,
                     const std::string& cell_name) {
  const host::RedirectedStreams redirect(buffer);
  try {
    nb::object comp = cell.factory();
    comp.attr("write")(host::path_text(where.gds()));
    nb::object ports = host.try_get_ports(comp);
    write_through(host, where.ports(), [&] { return host::json_text(ports); });
    host::write_text(buffer, std::string(kSuccess) + cell_name + ".gds'.");
    return nb::object();
  } catch (nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    nb::object error = nb::borrow(e.value());
    host::write_text(buffer, "ERROR building " + cell_name + ".\n");
    host::print_traceback(error, buffer);
    return error;
  }
}

}  // namespace

void build_cells(const BuildPlan& plan) {
  const host::Services host = services();
  nb::object iter_cells = host.lookup("_iter_cells");
  nb::object first_pass = iter_cells(plan.pdk, plan.custom_cell_names);
  nb::object second_pass = iter_cells(plan.pdk, plan.custom_cell_names);

  std::vector<std::string> busy_paths;
  for (nb::handle item : first_pass) {
    const Pair cell = unpack(item);
    const CellPaths where(plan, host.get_cell_path(cell.factory), host::path_bytes(cell.name));
    const std::string busy = where.busy();
    host::make_directories(paths::dirname(busy));
    write_through(host, busy, [] { return host::make_text(""); });
    busy_paths.push_back(busy);
  }

  const auto clean_up = [&] {
    for (const std::string& busy : busy_paths) remove_if_present(host, busy);
  };

  for (nb::handle item : second_pass) {
    const Pair cell = unpack(item);
    const std::string cell_path = host.get_cell_path(cell.factory);
    const std::string cell_name = host::path_bytes(cell.name);
    const CellPaths where(plan, cell_path, cell_name);
    if (!where.escapes() && plan.skip_existing && host::path_exists(where.gds())) continue;

    if (!where.escapes()) {
      host::make_directories(paths::dirname(where.gds()));
      host::make_directories(paths::dirname(where.ports()));
    }
    host::make_directories(paths::dirname(where.log()));

    const char* what = ends_with(cell_path, ".py") ? "python" : "picyml";
    const nb::str message = host::concat_text(
        {host::make_text(std::string("[") + what + "] "), cell.name, host::make_text("... ")});
    const std::string name_text = host::utf8(cell.name);

    nb::object buffer = host::new_text_buffer();
    nb::object error;
    if (where.escapes()) {
      error = unsafe_name_error(cell.name);
      host::write_text(buffer, "ERROR building " + name_text + ".\n");
      host::print_traceback(error, buffer);
    } else {
      error = build_one(host, cell, where, buffer, name_text);
    }

    write_through(host, where.log(), [&] { return host::text_buffer_value(buffer); });
    remove_if_present(host, where.busy());

    if (error.is_valid() && plan.stop_on_error) {
      // Ends like the library command: no console line for the cell, the remaining markers
      // removed, the outcome on the standard streams and exit status 1.
      clean_up();
      host::write_text(host::standard_output(), "FAILED.\n");
      host::write_text(host::standard_error(), host::concat_text({host::text_of(error), host::make_text("\n")}));
      host::raise_exit(1);
    }
    if (error.is_valid()) {
      host.log_error(host::concat_text({message, host::make_text("FAILED.")}));
      continue;
    }
    host.log_info(host::concat_text({message, host::make_text("SUCCESS. -> "), host::path_text(where.gds())}));
  }

  clean_up();
}

}  // namespace photonyx::cli::circuits
