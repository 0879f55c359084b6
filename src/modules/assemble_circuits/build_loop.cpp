// The circuit build loop: busy markers first, then each cell built with its output captured in
// memory, its files written, its marker removed and one console line logged.
#include <string>
#include <vector>

#include "core/cli/paths.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/console.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {
namespace {

namespace batch = host::batch;

struct Pair {
  nb::object name;  // the cell name, a text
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
  // the flattened form, and its GDSII and ports paths are never used.
  batch::CellFiles files() const {
    const std::string gds = paths::join(gds_folder_, cell_name_ + ".gds");
    const std::string base = paths::basename(gds);
    const std::string ports = paths::join(paths::dirname(gds), {"ports", base.substr(0, base.size() - 4) + ".json"});
    return {escapes_, gds, ports, paths::join(log_folder_, file_stem() + ".log")};
  }
  std::string busy() const { return paths::join(log_folder_, file_stem() + ".busy.log"); }

 private:
  std::string file_stem() const { return escapes_ ? paths::flattened_name(cell_name_) : cell_name_; }

  std::string cell_name_;
  bool escapes_;
  std::string gds_folder_;
  std::string log_folder_;
};

void remove_if_present(const host::Services& host, const std::string& path) {
  if (host::path_exists(path)) host.maybe_remove(path);
}

// Builds one cell with the standard streams pointed at `buffer`. Returns the error of the general
// class that ended the build, or an invalid object on success; any other error passes on, after
// the streams are restored.
nb::object build_one(const host::Services& host, const Pair& cell, const batch::CellFiles& files, nb::handle buffer,
                     const std::string& cell_name) {
  const host::RedirectedStreams redirect(buffer);
  nb::object failure = host::guarded_step([&] {
    batch::build_cell(host, cell.name, files, "build tree", [&] { return cell.factory(); });
    host::write_text(buffer, batch::success_sentence(cell_name));
  });
  if (failure.is_valid()) batch::write_failure(buffer, "ERROR building " + cell_name + ".\n", failure);
  return failure;
}

}  // namespace

void build_cells(const BuildPlan& plan) {
  const host::Services host = batch::services();
  nb::object iter_cells = host.lookup("_iter_cells");
  nb::object first_pass = iter_cells(plan.pdk, plan.custom_cell_names);
  nb::object second_pass = iter_cells(plan.pdk, plan.custom_cell_names);

  std::vector<std::string> busy_paths;
  for (nb::handle item : first_pass) {
    const Pair cell = unpack(item);
    const CellPaths where(plan, host.get_cell_path(cell.factory), host::path_bytes(cell.name));
    const std::string busy = where.busy();
    host::make_directories(paths::dirname(busy));
    batch::write_guarded(host, busy, [] { return host::make_text(""); });
    busy_paths.push_back(busy);
  }

  const auto clean_up = [&] {
    for (const std::string& busy : busy_paths) remove_if_present(host, busy);
  };

  for (nb::handle item : second_pass) {
    const Pair cell = unpack(item);
    const std::string cell_path = host.get_cell_path(cell.factory);
    const CellPaths where(plan, cell_path, host::path_bytes(cell.name));
    const batch::CellFiles files = where.files();
    if (files.already_built(plan.skip_existing)) continue;
    files.make_folders();

    const batch::CellLine line(ends_with(cell_path, ".py") ? "python" : "picyml", cell.name);
    nb::object buffer = host::new_text_buffer();
    const nb::object failure = build_one(host, cell, files, buffer, host::utf8(cell.name));

    batch::write_guarded(host, files.log, [&] { return host::text_buffer_value(buffer); });
    remove_if_present(host, where.busy());

    if (failure.is_valid() && plan.stop_on_error) {
      // Ends like the library command: no console line for the cell, the remaining markers
      // removed, the outcome on the standard streams and exit status 1.
      clean_up();
      batch::stop_after_failure(failure);
    }
    if (failure.is_valid()) {
      line.failed(host);
      continue;
    }
    line.built(host, files.gds);
  }

  clean_up();
}

}  // namespace photonyx::cli::circuits
