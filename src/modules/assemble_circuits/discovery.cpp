// Discovery of a folder's cells, grouped by the source file that defines them.
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/paths.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {
namespace {

std::vector<std::string_view> split_dotted(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = name.find('.', pos);
    parts.push_back(name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return parts;
    pos = dot + 1;
  }
}

}  // namespace

nb::dict get_yaml_cells(nb::handle folder, nb::handle paths) {
  const host::Services host = host::batch::services();
  nb::object yaml_paths = host.get_yaml_paths(folder, paths);

  nb::list names;
  for (nb::handle path : yaml_paths) names.append(host.get_yaml_cell_name(path));

  // The lister's paths are walked again and paired with the names position by position (as zip
  // does: a shorter second reading ends the pairing).
  nb::dict result;
  std::size_t i = 0;
  for (nb::handle path : yaml_paths) {
    if (i == names.size()) break;
    nb::object name = names[i++];
    nb::object cell = host.cell_from_yaml_template(path, name);
    nb::setattr(cell, "__name__", name);
    host::append_under(result, path, cell);
  }
  return result;
}

nb::dict get_python_cells(nb::handle folder) {
  const host::Services host = host::batch::services();
  const std::string root = host::absolute_path(host::fs_path(folder, "get_python_cells: 'folder'"));
  nb::object cells = host.get_cells(host.import_python_modules(host::path_text(root)));

  nb::dict result;
  // The live view: a mapping that changes size while it is walked fails the walk, as in Python.
  for (nb::handle cell : cells.attr("values")()) {
    nb::object module_name = host.get_module(cell);
    if (module_name.is_none()) continue;
    host::require_text(module_name, "get_module() result");
    const std::string dotted = host::path_bytes(module_name);
    // Template factories report "yaml_jinja"; they have no source module.
    if (dotted == "yaml_jinja") continue;
    const std::vector<std::string_view> parts = split_dotted(dotted);
    if (parts.size() < 2) continue;
    // The first part is the top-level package, which stands for `folder` itself.
    std::string key = root;
    for (std::size_t k = 1; k < parts.size(); ++k) key = paths::join(key, parts[k]);
    key += ".py";
    host::append_under(result, host::path_text(key), cell);
  }
  return result;
}

}  // namespace photonyx::cli::circuits
