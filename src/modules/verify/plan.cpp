// Set-up of a verify run: which cells, against which references, with their files where
// `photonyx lvs` puts a cell's files, and with which options. Nothing is written here.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/command_module.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

namespace paths = photonyx::batch::paths;

constexpr const char* kReferenceSuffixes[] = {".yml", ".yaml"};
// So many cell names a pattern that matches none lists, of those it could have matched.
constexpr std::size_t kNamesShown = 12;

struct FoundCell {
  nb::object name;
  std::string name_bytes;
  std::string folder;
  std::string source;
};

// A reference file: anything there but a folder. A link that leads nowhere, or a file that is no
// regular file, is still the cell's reference: its check then says why it cannot be read, rather
// than the cell passing for one without a reference.
bool is_reference(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(fs::path(path), error))) return false;
  return !fs::is_directory(fs::path(path), error);
}

bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(path), error);
}

// A path as the console shows it: relative to the root when it lies below it.
std::string shown_path(const std::string& path, const std::string& root) {
  if (paths::is_within(path, root) && path != root) return paths::relpath(path, root, root);
  return path;
}

// The folder of `source` below `cell_folder`, '/'-separated; "" at its top, or for a source
// outside it (whose cell's files then go to the top of the report folder).
std::string folder_below(const std::string& source, const std::string& cell_folder) {
  if (source.empty() || cell_folder.empty() || !paths::is_within(source, cell_folder)) return "";
  const std::string folder = paths::dirname(paths::relpath(source, cell_folder, cell_folder));
  return folder == "." ? "" : folder;
}

// Where a cell's reference may be, in the order they are taken: in the reference folder's
// sub-folder that mirrors the cell's source folder, then at its top.
std::vector<std::string> reference_candidates(const std::string& references, const FoundCell& cell) {
  std::vector<std::string> candidates;
  std::vector<std::string> folders;
  if (!cell.folder.empty()) folders.push_back(paths::join(references, cell.folder));
  folders.push_back(references);
  for (const std::string& folder : folders) {
    for (const char* suffix : kReferenceSuffixes) candidates.push_back(paths::join(folder, cell.name_bytes + suffix));
  }
  return candidates;
}

// Every reference file below `folder` (*.yml, *.yaml; hidden entries passed over), sorted.
std::vector<std::string> reference_files(const std::string& folder) {
  std::vector<std::string> found;
  if (!is_folder(folder)) return found;
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    const std::string extension = it->path().extension().string();
    if ((extension == ".yml" || extension == ".yaml") && is_reference(it->path().string())) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The cells of the active PDK that `names` names, in natural order, each with its source.
std::vector<FoundCell> found_cells(const host::Services& host, nb::handle pdk, nb::handle names,
                                   const std::string& cell_folder) {
  std::vector<FoundCell> cells;
  for (nb::handle item : host.lookup("_iter_cells")(pdk, names)) {
    nb::tuple pair = host::unpack(item, 2);
    FoundCell cell;
    cell.name = nb::borrow(pair[0]);
    cell.name_bytes = host::path_bytes(cell.name);
    try {
      cell.source = host.get_cell_path(pair[1]);
    } catch (nb::python_error& e) {
      // A factory that tells no source file: its files go to the top, and it has no build key.
      if (!host::is_general_error(e)) throw;
    }
    cell.folder = folder_below(cell.source, cell_folder);
    cells.push_back(std::move(cell));
  }
  return cells;
}

std::vector<std::string> pattern_texts(nb::handle patterns) {
  std::vector<std::string> texts;
  if (patterns.is_none()) return texts;
  if (host::is_text(patterns)) {
    texts.push_back(host::utf8(patterns));
    return texts;
  }
  for (nb::handle p : patterns) texts.push_back(host::require_text(p, "verify: each pattern"));
  return texts;
}

// The cells that match any of `patterns` (shell-style, on the name or on folder/name); every cell
// when there are none. A pattern that matches no cell is a usage problem.
std::vector<FoundCell> selected(const host::Services& host, const std::vector<FoundCell>& cells,
                                const std::vector<std::string>& patterns) {
  if (patterns.empty()) return cells;
  nb::object match = host.lookup("fnmatchcase");
  std::vector<bool> taken(cells.size(), false);
  for (const std::string& pattern : patterns) {
    const nb::str p = host::make_text(pattern);
    bool any = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string qualified =
          cells[i].folder.empty() ? cells[i].name_bytes : cells[i].folder + "/" + cells[i].name_bytes;
      if (host::truth(match(cells[i].name, p)) || host::truth(match(host::path_text(qualified), p))) {
        taken[i] = any = true;
      }
    }
    if (any) continue;
    std::string names;
    for (std::size_t i = 0; i < std::min(cells.size(), kNamesShown); ++i) {
      names += (i ? ", " : "") + host::utf8(cells[i].name);
    }
    if (cells.size() > kNamesShown) names += ", ... (" + std::to_string(cells.size()) + " in all)";
    raise_usage("no cell matches the pattern " + host::utf8(host::repr_of(p)) +
                (cells.empty() ? std::string(" (there are no cells)") : " (the cells: " + names + ")"));
  }
  std::vector<FoundCell> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (taken[i]) out.push_back(cells[i]);
  }
  return out;
}

// Why a cell name cannot be the stem of its files, or "" when it can.
std::string name_refusal(const FoundCell& cell) {
  const std::string& name = cell.name_bytes;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return "cell name " + host::utf8(host::repr_of(cell.name)) +
           " cannot be a file name, so its report has nowhere to go; check it with photonyx lvs --output";
  }
  return "";
}

// The references folder: --references (from the working directory), else the project's setting
// (from the project's folder), else references/ in the root. One that was named must exist.
std::string references_folder(const host::Services& host, const VerifyArguments& arguments, const Plan& plan) {
  std::string folder;
  std::string named_by;
  if (!arguments.references.is_none()) {
    folder = host::absolute_path(host::fs_path(arguments.references, "verify: 'references'"));
    named_by = "--references";
  } else if (plan.in_project) {
    nb::object setting = host.lookup("lvs_settings")(host::path_text(plan.root)).attr("references");
    if (!setting.is_none()) {
      folder = paths::normpath(paths::join(plan.root, host::fs_path(setting, "[tool.photonyx.lvs] references")));
      named_by = "[tool.photonyx.lvs] references in " + paths::join(plan.root, "pyproject.toml");
    }
  }
  if (folder.empty()) return paths::join(plan.root, "references");
  if (!is_folder(folder)) {
    raise_usage("the references folder " + folder + " (" + named_by + ") " +
                (host::path_exists(folder) ? "is not a folder" : "does not exist"));
  }
  return folder;
}

// The tolerance is the check's to refuse: it is asked once, before any cell is built (the check
// refuses a tolerance before it reads the cell), and its refusal is the option's usage error.
void check_tolerance(const host::Services& host, nb::handle tolerance) {
  if (tolerance.is_none()) return;
  const std::string refusal = "full_optical_lvs(): tolerance ";
  try {
    host.lookup("full_optical_lvs")(nb::none(), "", nb::arg("tolerance") = tolerance);
  } catch (nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    const std::string message = host::utf8(host::text_of(e.value()));
    if (message.rfind(refusal, 0) != 0) return;  // accepted: the check went on and failed on the cell
    host::raise_usage_error(message.substr(refusal.size()), "'--tolerance'");
  }
}

// The project's levels per category are the check's to refuse too: asked once, before any cell is
// built (the check reads them before the cell), and a refusal names the project's file.
void check_severity(const host::Services& host, nb::handle severity, const std::string& root) {
  const std::string refusal = "full_optical_lvs(): severity";
  try {
    host.lookup("full_optical_lvs")(nb::none(), "", nb::arg("severity") = severity);
  } catch (nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    const std::string message = host::utf8(host::text_of(e.value()));
    if (message.rfind(refusal, 0) != 0) return;  // accepted: the check went on and failed on the cell
    std::string why = message.substr(refusal.size());
    if (why.rfind(": ", 0) == 0) why = why.substr(2);
    raise_usage("[tool.photonyx.lvs.severity] in " + paths::join(root, "pyproject.toml") + ": " + why);
  }
}

std::string options_text(const Plan& plan) {
  nb::object shown = host::repr_of(plan.check_options);
  return host::utf8(shown);
}

}  // namespace

void raise_usage(const std::string& message) {
  throw UsageProblem{std::make_exception_ptr(photonyx::ValueError(message))};
}

Plan make_plan(const host::Services& host, const VerifyArguments& arguments) {
  Plan plan;
  nb::object now = nb::module_::import_("datetime").attr("datetime").attr("now")().attr("astimezone")();
  plan.started_text = now.attr("isoformat")(nb::arg("timespec") = "seconds");
  check_tolerance(host, arguments.tolerance);
  if (!arguments.tolerance.is_none()) plan.check_options["tolerance"] = arguments.tolerance;
  plan.check_options["extra_checks"] = nb::bool_(arguments.extra_checks);
  // Only a match other than the default is an option of its own, so that the keys of the checks
  // made before there was a choice stay what they were.
  const std::string match =
      arguments.match.is_none() ? "names" : host::require_text(arguments.match, "verify: 'match'");
  if (match != "names" && match != "topology") {
    host::raise_usage_error("'" + match + "' is neither 'names' nor 'topology'", "'--match'");
  }
  if (match != "names") plan.check_options["match"] = nb::str(match.c_str());
  plan.options_text = options_text(plan);
  plan.pictures = !arguments.html.is_none();
  if (!arguments.pdk.is_none()) host::require_text(arguments.pdk, "verify: 'pdk'");

  try {
    plan.root = host.find_tessel_project_dir();
    plan.in_project = true;
  } catch (nb::python_error& e) {
    if (!e.matches(host.lookup("ProjectNotFoundError"))) throw;
    if (arguments.pdk.is_none()) {
      raise_usage(
          "not inside a photonyx project (no pyproject.toml with [tool.photonyx] from here up): name the "
          "PDK whose cells to check with --pdk");
    }
    plan.root = host::current_directory();
  }
  plan.lvs_dir = paths::join(plan.root, {"build", "lvs"});
  plan.references_dir = references_folder(host, arguments, plan);
  if (plan.in_project) {
    const nb::object lvs_settings = host.lookup("lvs_settings")(host::path_text(plan.root));
    // The project's level per category goes to the check (an ignored category is not checked) and
    // to the findings (the items of a warning category do not count).
    nb::object severity = lvs_settings.attr("severity");
    if (host::truth(severity)) {
      check_severity(host, severity, plan.root);
      plan.check_options["severity"] = severity;
    }
    // The project's port symmetries count for every cell, as for photonyx lvs; they change what a
    // check finds, so they are part of its options (and of its key).
    nb::object symmetries = lvs_settings.attr("port_symmetries");
    if (host::truth(symmetries)) {
      plan.check_options["port_symmetries"] = symmetries;
    }
    plan.options_text = options_text(plan);
  }

  // The project's cells joined to the PDK, or outside a project the PDK alone, as photonyx lvs
  // builds a cell.
  std::string& cell_folder = plan.cell_folder;
  nb::object pdk;
  nb::object names;
  host::with_context(host.lookup("cli_environment")(nb::bool_(!plan.in_project), nb::bool_(false), arguments.pdk),
                     [&](nb::handle kit) { pdk = nb::borrow(kit); });
  if (!pdk.is_valid()) pdk = host.get_active_pdk();
  // Only a PDK that has a name (as maskwright's has) gives one; the keys and the report use it.
  plan.pdk_name = nb::getattr(pdk, "name", nb::none());
  if (plan.in_project) {
    cell_folder = paths::join(plan.root, host::path_bytes(host.settings().attr("name")));
    names = host.get_custom_cell_names(pdk);
  } else {
    names = nb::module_::import_("builtins").attr("list")(pdk.attr("cells"));
  }
  const std::vector<FoundCell> every = found_cells(host, pdk, names, cell_folder);
  std::vector<FoundCell> cells = selected(host, every, pattern_texts(arguments.patterns));
  plan.shard = host::batch::shard_of(arguments.shard, "verify");
  if (plan.shard) {
    std::vector<std::string> texts;
    texts.reserve(cells.size());
    for (const FoundCell& cell : cells) texts.push_back(host::utf8(host::text_of(cell.name)));
    const std::vector<bool> mine = photonyx::batch::shard_members(texts, *plan.shard);
    std::vector<FoundCell> kept;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (mine[i]) kept.push_back(std::move(cells[i]));
    }
    cells = std::move(kept);
  }

  // Each cell of the project takes the first of its candidates that is there; the other reference
  // files are listed, whether the run checks that cell or not.
  std::map<std::string, std::string> taken_by;  // a reference file -> the cell that takes it
  std::map<std::string, std::string> taker;     // a cell name -> its reference file
  std::map<std::string, std::string> shadowed;  // a candidate passed over -> the one taken
  for (const FoundCell& cell : every) {
    std::string chosen;
    for (const std::string& candidate : reference_candidates(plan.references_dir, cell)) {
      if (!is_reference(candidate)) continue;
      if (chosen.empty()) {
        chosen = candidate;
        taken_by[candidate] = cell.name_bytes;
        taker[cell.name_bytes] = candidate;
      } else {
        shadowed.emplace(candidate, chosen);
      }
    }
  }
  for (const std::string& file : reference_files(plan.references_dir)) {
    if (taken_by.count(file)) continue;
    const auto other = shadowed.find(file);
    std::string why = other != shadowed.end() ? "is not used: its cell takes " + shown_path(other->second, plan.root)
                                              : "names no cell (a reference is named after its cell: <cell>.yml)";
    plan.unused_references.emplace_back(file, std::move(why));
  }

  for (const FoundCell& found : cells) {
    CellPlan cell;
    cell.name = found.name;
    cell.folder = found.folder;
    cell.source = found.source;
    const auto reference = taker.find(found.name_bytes);
    if (reference != taker.end()) cell.reference = reference->second;
    cell.refusal = name_refusal(found);
    if (cell.refusal.empty()) {
      const std::string folder = found.folder.empty() ? plan.lvs_dir : paths::join(plan.lvs_dir, found.folder);
      const std::string stem = paths::join(folder, found.name_bytes);
      cell.report = stem + ".lyrdb";
      cell.layout = stem + ".gds";
      cell.log = stem + ".log";
      cell.picture = stem + ".png";
      cell.pictures = stem + ".items";
      const photonyx::batch::FileLimits limits = photonyx::batch::file_limits(plan.lvs_dir);
      for (const std::string* path : {&cell.report, &cell.pictures}) {
        if (!paths::fits_limits(paths::partial_path(*path), limits.name_max, limits.path_max)) {
          cell.refusal = "cell name " + host::utf8(host::repr_of(found.name)) +
                         " is too long for the file system: its report would get a name over " +
                         std::to_string(limits.name_max) + " bytes or a path over " +
                         std::to_string(limits.path_max - 1) + " bytes";
        }
      }
    }
    if (!cell.refusal.empty()) cell.report = cell.layout = cell.log = cell.picture = cell.pictures = "";
    plan.cells.push_back(std::move(cell));
  }
  return plan;
}

}  // namespace photonyx::cli::verify
