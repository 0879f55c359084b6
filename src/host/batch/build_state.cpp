/*
 * Keeps a record of each cell's last build in a state file and uses it to tell whether the cell
 * must be built again. The constructor loads the records by cell name, why_build holds a cell's
 * present facts against its record, built replaces or drops that record, and save writes the whole
 * map back; until save runs, changes live in memory only. Records leave through record_dict and
 * return through record_of, so the two must agree on field names and types. A separate part
 * derives a text that identifies the PDK from installed versions or, failing that, from its Python
 * files.
 */
#include "host/batch/build_state.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/batch/content_key.hpp"
#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "host/batch/state_file.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace core = photonyx::batch;
namespace paths = photonyx::batch::paths;
using core::CellRecordOnDisk;
using core::FileFacts;

// Reading and writing both pass this name and version, so a saved file carries the pair the next
// load asks for.
constexpr const char* kFormat = "photonyx-build-state";
constexpr int kVersion = 1;

// ---- the record as JSON ------------------------------------------------------------------------

nb::list facts_list(const FileFacts& facts) {
  // facts_of reads these four by position: path, digest, size, mtime_ns. A change of order or
  // count has to be made in both.
  nb::list out;
  out.append(path_text(facts.path));
  out.append(make_text(facts.digest));
  out.append(nb::int_(facts.size));
  out.append(nb::int_(facts.mtime_ns));
  return out;
}

nb::object facts_or_none(const std::optional<FileFacts>& facts) {
  // The key is written even without facts, as None, because optional_facts refuses an entry that
  // lacks it.
  return facts ? nb::object(facts_list(*facts)) : nb::none();
}

// A missing or mistyped field throws std::invalid_argument, which the constructor catches to drop
// that one cell's record.
std::string text_field(nb::dict entry, const char* name) {
  if (!entry.contains(name) || !PyUnicode_Check(entry[name].ptr())) throw std::invalid_argument(name);
  return utf8(entry[name]);
}

std::int64_t integer(nb::handle value) {
  // True and False are ints to PyLong_Check, so they are turned away separately.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) throw std::invalid_argument("integer");
  const long long number = PyLong_AsLongLong(value.ptr());
  // -1 is both a valid value and the failure signal; only a pending error tells them apart. It is
  // cleared because the C++ exception takes its place.
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw std::invalid_argument("integer");
  }
  return number;
}

FileFacts facts_of(nb::handle value) {
  // PyList_GET_ITEM checks neither type nor bounds, so this test has to come before the reads
  // below.
  if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) != 4) throw std::invalid_argument("file");
  nb::handle path = PyList_GET_ITEM(value.ptr(), 0);
  nb::handle digest = PyList_GET_ITEM(value.ptr(), 1);
  if (!PyUnicode_Check(path.ptr()) || !PyUnicode_Check(digest.ptr())) throw std::invalid_argument("file");
  return FileFacts{path_bytes(path), utf8(digest), integer(PyList_GET_ITEM(value.ptr(), 2)),
                   integer(PyList_GET_ITEM(value.ptr(), 3))};
}

std::optional<FileFacts> optional_facts(nb::dict entry, const char* name) {
  // An absent key makes the whole record unreadable, while None is a valid "no such output".
  if (!entry.contains(name)) throw std::invalid_argument(name);
  nb::object value = entry[name];
  if (value.is_none()) return std::nullopt;
  return facts_of(value);
}

// Either every field is read or the function throws, so no half-filled record reaches the map.
// Keys it does not know are ignored.
CellRecordOnDisk record_of(nb::handle value) {
  if (!nb::isinstance<nb::dict>(value)) throw std::invalid_argument("cell");
  nb::dict entry = nb::borrow<nb::dict>(value);
  CellRecordOnDisk record;
  record.key = text_field(entry, "key");
  record.kind = text_field(entry, "kind");
  if (!entry.contains("source") || !PyUnicode_Check(entry["source"].ptr())) throw std::invalid_argument("source");
  // Paths go through path_bytes here and path_text on the way out, not through utf8 and make_text
  // like the other texts.
  record.source = path_bytes(entry["source"]);
  record.versions = text_field(entry, "versions");
  record.pdk = text_field(entry, "pdk");
  if (!entry.contains("options") || !nb::isinstance<nb::list>(entry["options"])) throw std::invalid_argument("options");
  for (nb::handle option : entry["options"]) {
    if (!PyList_Check(option.ptr()) || PyList_GET_SIZE(option.ptr()) != 2 ||
        !PyUnicode_Check(PyList_GET_ITEM(option.ptr(), 0)) || !PyUnicode_Check(PyList_GET_ITEM(option.ptr(), 1))) {
      throw std::invalid_argument("options");
    }
    record.options.emplace_back(utf8(PyList_GET_ITEM(option.ptr(), 0)), utf8(PyList_GET_ITEM(option.ptr(), 1)));
  }
  if (!entry.contains("inputs") || !nb::isinstance<nb::list>(entry["inputs"])) throw std::invalid_argument("inputs");
  for (nb::handle input : entry["inputs"]) record.inputs.push_back(facts_of(input));
  record.gds = optional_facts(entry, "gds");
  record.ports = optional_facts(entry, "ports");
  // Only a float is taken, which is what record_dict writes; an int such as 12 makes the record
  // unreadable.
  if (!entry.contains("seconds") || !PyFloat_Check(entry["seconds"].ptr())) throw std::invalid_argument("seconds");
  record.seconds = PyFloat_AS_DOUBLE(entry["seconds"].ptr());
  return record;
}

nb::dict record_dict(const CellRecordOnDisk& record) {
  nb::dict entry;
  entry["key"] = make_text(record.key);
  entry["kind"] = make_text(record.kind);
  entry["source"] = path_text(record.source);
  entry["versions"] = make_text(record.versions);
  entry["pdk"] = make_text(record.pdk);
  nb::list options;
  for (const auto& [name, value] : record.options) options.append(nb::make_tuple(make_text(name), make_text(value)));
  entry["options"] = options;
  nb::list inputs;
  for (const FileFacts& input : record.inputs) inputs.append(facts_list(input));
  entry["inputs"] = inputs;
  entry["gds"] = facts_or_none(record.gds);
  entry["ports"] = facts_or_none(record.ports);
  entry["seconds"] = nb::float_(record.seconds);
  return entry;
}

// ---- the PDK -----------------------------------------------------------------------------------

// The top-level packages of the modules that define the PDK's cells, with their folders (a plain
// module's file for a top-level module), outside the project.
std::vector<std::pair<std::string, std::string>> pdk_packages(nb::handle pdk, const std::string& project) {
  // Many factories share a package, and the set keeps each name once and in sorted order, so the
  // result does not depend on the order of the cells.
  std::set<std::string> tops;
  nb::object cells = pdk.attr("cells");
  for (nb::handle factory : cells.attr("values")()) {
    nb::object module = nb::getattr(factory, "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr())) continue;
    const std::string dotted = utf8(module);
    // "a.b.c" gives "a"; without a dot, find returns npos and substr keeps the whole name.
    tops.insert(dotted.substr(0, dotted.find('.')));
  }
  std::vector<std::pair<std::string, std::string>> found;
  nb::object modules = nb::module_::import_("sys").attr("modules");
  for (const std::string& top : tops) {
    // Looks only at modules already loaded and imports nothing; a name absent from sys.modules is
    // passed over.
    PyObject* module = PyDict_GetItemString(modules.ptr(), top.c_str());  // borrowed
    if (module == nullptr) continue;
    nb::object file = nb::getattr(nb::handle(module), "__file__", nb::none());
    if (!PyUnicode_Check(file.ptr())) continue;
    std::string where = absolute_path(path_bytes(file));
    if (nb::hasattr(nb::handle(module), "__path__")) where = paths::dirname(where);
    // An empty project turns this filter off.
    if (!project.empty() && paths::is_within(where, project)) continue;
    found.emplace_back(top, where);
  }
  return found;
}

// The Python files of a package folder (or the one file of a module), sorted.
std::vector<std::string> python_files(const std::string& where) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code error;
  // Anything that is not a directory comes back as the single entry, without a look at its
  // extension.
  if (!fs::is_directory(fs::path(where), error)) return {where};
  fs::recursive_directory_iterator it(fs::path(where), fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name == "__pycache__") {
      // Skipping the entry alone would still descend into it, so recursion is switched off for
      // hidden folders and __pycache__.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() == ".py" && it->is_regular_file(error)) files.push_back(it->path().string());
  }
  // Directory iteration has no defined order; sorting keeps the key built from these files the
  // same between runs.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// An entry can also be a file, where the top-level module is not a package.
std::vector<std::string> pdk_folders(nb::handle pdk, const std::string& project) {
  std::vector<std::string> folders;
  for (const auto& [top, where] : pdk_packages(pdk, project)) folders.push_back(where);
  return folders;
}

// Gives the name alone when no package lies outside the project, the name with versions when every
// package belongs to an installed distribution, and otherwise the name with a hash of the files.
// With the name "demo" and versions 1.2.0 and 3.1 the result is "demo 1.2.0, 3.1".
std::string pdk_identity(nb::handle pdk, nb::handle pdk_name, const std::string& project) {
  const std::string name = utf8(text_of(pdk_name));
  const std::vector<std::pair<std::string, std::string>> packages = pdk_packages(pdk, project);
  if (packages.empty()) return name;
  nb::module_ metadata = nb::module_::import_("importlib.metadata");
  nb::object distributions = metadata.attr("packages_distributions")();
  std::set<std::string> versions;
  bool every_one = true;
  for (const auto& [top, where] : packages) {
    nb::object holders = distributions.attr("get")(make_text(top));
    if (holders.is_none() || nb::len(holders) == 0) {
      // One package without a distribution has no version to show a change in it, so the versions
      // gathered so far are dropped and all packages are hashed.
      every_one = false;
      break;
    }
    for (nb::handle holder : holders) versions.insert(utf8(metadata.attr("version")(holder)));
  }
  if (every_one) {
    std::string text = name;
    // The text still equals the name only before the first version, which picks the space over the
    // comma.
    for (const std::string& version : versions) text += (text == name ? " " : ", ") + version;
    return text;
  }
  core::KeyBuilder files("pdk files");
  for (const auto& [top, where] : packages) {
    for (const std::string& file : python_files(where)) {
      try {
        files.add_file(file, file);
      } catch (const core::OsError&) {
        // A file that cannot be read still enters the key under its path, with a fixed word in
        // place of its content.
        files.add(file, "unreadable");
      }
    }
  }
  return name + " files " + files.hex().substr(0, 12);
}

std::string version_facts() { return utf8(nb::module_::import_("photonyx.core.cli.app").attr("version_text")()); }

BuildState::BuildState(std::string path, RunFacts facts) : path_(std::move(path)), facts_(std::move(facts)) {
  StateDocument document = read_state_file(path_, kFormat, kVersion);
  problem_ = std::move(document.problem);
  for (auto [name, value] : document.cells) {
    // Cell names are the keys of the map, so an entry under anything but a text is passed over.
    if (!PyUnicode_Check(name.ptr())) continue;
    try {
      cells_.emplace(utf8(name), record_of(value));
    } catch (const std::invalid_argument&) {
      // A record this version cannot read: the cell has no earlier build.
    } catch (nb::python_error& e) {
      // An ordinary Python error costs only this record; the others go on to the caller.
      if (!is_general_error(e)) throw;
    }
  }
}

core::CellFacts BuildState::cell_facts(std::string name, std::string kind, std::string source, std::string gds,
                                       std::string ports) const {
  core::CellFacts cell;
  cell.name = std::move(name);
  cell.kind = std::move(kind);
  cell.source = std::move(source);
  // Versions, PDK and options belong to the run and are the same for each cell described here; the
  // rest comes from the caller.
  cell.versions = facts_.versions;
  cell.pdk = facts_.pdk;
  cell.options = facts_.options;
  cell.gds = std::move(gds);
  cell.ports = std::move(ports);
  return cell;
}

std::optional<std::string> BuildState::why_build(const core::CellFacts& cell,
                                                 const std::function<std::string(const std::string&)>& shown) {
  auto found = cells_.find(cell.name);
  bool refreshed = false;
  // A null record stands for a cell with no earlier build. The probe is a member, shared by the
  // calls of one run.
  return core::why_build(found == cells_.end() ? nullptr : &found->second, cell, probe_, shown, refreshed);
}

std::optional<double> BuildState::last_seconds(const std::string& name) const {
  auto found = cells_.find(name);
  if (found == cells_.end()) return std::nullopt;
  return found->second.seconds;
}

void BuildState::built(const core::CellFacts& cell, std::vector<FileFacts> inputs, double seconds) {
  // The outputs as they are now, just written: a probe of their own, since the run's probe saw
  // them before the build.
  core::FileProbe written;
  std::optional<FileFacts> gds = written.facts(cell.gds);
  // An empty ports path means the cell has no such output, so nothing is probed.
  std::optional<FileFacts> ports = cell.ports.empty() ? std::nullopt : written.facts(cell.ports);
  if (!gds) {
    // Without a GDS file there is no build to record, and dropping the old record makes the next
    // why_build see the cell as never built.
    cells_.erase(cell.name);
    return;
  }
  cells_[cell.name] = core::make_record(cell, std::move(inputs), std::move(gds), std::move(ports), seconds);
}

void BuildState::save() const {
  nb::dict cells;
  // Records loaded at the start and not touched since are written too, so a run over a few cells
  // keeps what is known of the others.
  for (const auto& [name, record] : cells_) cells[make_text(name)] = record_dict(record);
  write_state_file(path_, kFormat, kVersion, cells);
}

}  // namespace photonyx::host::batch
