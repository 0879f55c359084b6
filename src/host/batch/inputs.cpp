/*
 * Collects the files a cell's build depended on and packs their facts into one string that another
 * process can unpack. before() snapshots the loaded module names; after() then merges two routes:
 * the import statements or template instances reachable from the source, and the modules that have
 * appeared in sys.modules since the snapshot. Both routes end in module_closure(), which parses a
 * file and recurses into the watched modules it names. The import closures and the file-to-module
 * map outlive a single cell, so later cells reuse them. read() is the inverse of the packing at
 * the end of after().
 */
#include "host/batch/inputs.hpp"

#include <algorithm>
#include <utility>

#include "core/batch/paths.hpp"
#include "host/batch/command_module.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace paths = photonyx::batch::paths;
using photonyx::batch::FileFacts;

// A template places other templates' cells; a cycle among them is the template reader's error,
// not a reason to recurse without end.
constexpr int kTemplateDepth = 16;

// The size test comes first because the subtraction is unsigned: a 3-byte path against ".yaml"
// would wrap around.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The match is case-sensitive: a path ending in ".YML" takes the Python module route instead.
bool is_template(std::string_view path) { return ends_with(path, ".yml") || ends_with(path, ".yaml"); }

// The module's file, absolute; "" for a module without one (a namespace package, a built-in).
std::string file_of(nb::handle module) {
  nb::object file = nb::getattr(module, "__file__", nb::none());
  // A `__file__` that is missing, None or not a str all count as no file.
  if (!PyUnicode_Check(file.ptr())) return {};
  return absolute_path(path_bytes(file));
}

// "a.b.c" -> "a", "a.b", "a.b.c".
void add_prefixes(const std::string& dotted, std::vector<std::string>& out) {
  for (std::size_t dot = dotted.find('.'); dot != std::string::npos; dot = dotted.find('.', dot + 1)) {
    out.push_back(dotted.substr(0, dot));
  }
  out.push_back(dotted);
}

void append_number(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace

InputDiscovery::InputDiscovery(std::vector<std::string> roots, nb::object cells)
    : roots_(std::move(roots)), cells_(std::move(cells)) {}

// With no roots nothing is watched, and after() then reports the source file alone.
bool InputDiscovery::watched(const std::string& path) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const std::string& root) { return paths::is_within(path, root); });
}

void InputDiscovery::before() {
  nb::object modules = nb::module_::import_("sys").attr("modules");
  // PySet_New iterates the dict's keys, so this holds the names and not the modules; later imports
  // do not change it.
  before_ = nb::steal(PySet_New(modules.ptr()));
  if (!before_.is_valid()) throw nb::python_error();
}

void InputDiscovery::refresh_modules() {
  nb::object modules = nb::module_::import_("sys").attr("modules");
  // The map is rebuilt when the number of loaded modules differs from the last look; the initial
  // -1 makes the first call build it.
  if (PyDict_Size(modules.ptr()) == modules_seen_) return;
  modules_seen_ = PyDict_Size(modules.ptr());
  module_of_file_.clear();
  // A copy: looking at a module's attributes may import, which would change the dict under the walk.
  nb::list items = nb::steal<nb::list>(PyDict_Items(modules.ptr()));
  for (nb::handle item : items) {
    nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle module = PyTuple_GET_ITEM(item.ptr(), 1);
    // sys.modules can hold None for a name whose import is blocked; there is no file to take from
    // it.
    if (!PyUnicode_Check(name.ptr()) || module.is_none()) continue;
    const std::string file = file_of(module);
    // emplace keeps the first name when two modules share a file, so the earlier entry in
    // sys.modules decides which package relative imports resolve against.
    if (!file.empty() && watched(file)) module_of_file_.emplace(file, utf8(name));
  }
}

void InputDiscovery::add_module_file(nb::handle module, std::vector<std::string>& out) {
  const std::string file = file_of(module);
  if (file.empty() || !watched(file)) return;
  out.push_back(file);
  const std::vector<std::string>& more = module_closure(file);
  out.insert(out.end(), more.begin(), more.end());
}

// Returns the watched files that `file` imports, directly or through others, without `file`
// itself. Nothing is imported to find them: names come from the syntax tree and are looked up in
// sys.modules. The result is a reference into closures_, which stays valid while the recursion
// adds entries, since unordered_map never moves its elements. Callers copy from it.
const std::vector<std::string>& InputDiscovery::module_closure(const std::string& file) {
  auto found = closures_.find(file);
  if (found != closures_.end()) return found->second;
  // Marked before the walk: modules that import each other end there.
  closures_.emplace(file, std::vector<std::string>());
  std::vector<std::string> names;
  refresh_modules();
  const auto module_name = module_of_file_.find(file);
  nb::object modules = nb::module_::import_("sys").attr("modules");
  try {
    nb::module_ ast = nb::module_::import_("ast");
    nb::object resolve = nb::module_::import_("importlib.util").attr("resolve_name");
    // Parsed from bytes, so that Python applies the file's own encoding declaration.
    nb::object tree =
        ast.attr("parse")(nb::module_::import_("pathlib").attr("Path")(path_text(file)).attr("read_bytes")());
    nb::object package = nb::none();
    if (module_name != module_of_file_.end()) {
      // Importing a module runs its packages' __init__ first: they are inputs too.
      std::vector<std::string> parents;
      // For "cells.ring.core" this adds "cells", "cells.ring" and the module itself; the last is
      // dropped below, where a found file equal to `file` is skipped.
      add_prefixes(module_name->second, parents);
      names.insert(names.end(), parents.begin(), parents.end());
      nb::object module = modules.attr("get")(make_text(module_name->second));
      if (!module.is_none()) package = nb::getattr(module, "__package__", nb::none());
    }
    nb::object import_type = ast.attr("Import");
    nb::object from_type = ast.attr("ImportFrom");
    // walk reaches nested nodes too, so an import inside a function or under an `if` counts,
    // provided its module is loaded.
    for (nb::handle node : ast.attr("walk")(tree)) {
      if (PyObject_IsInstance(node.ptr(), import_type.ptr()) == 1) {
        for (nb::handle alias : node.attr("names")) add_prefixes(utf8(alias.attr("name")), names);
        continue;
      }
      if (PyObject_IsInstance(node.ptr(), from_type.ptr()) != 1) continue;
      const long level = nb::cast<long>(node.attr("level"));
      nb::object module = node.attr("module");
      std::string base;
      if (level > 0) {
        if (package.is_none() || !PyUnicode_Check(package.ptr())) continue;
        // In package "cells.ring", `from ..util import f` has level 2 and gives "..util", which
        // resolves to "cells.util"; `from . import x` gives "." and resolves to "cells.ring".
        const std::string relative =
            std::string(static_cast<std::size_t>(level), '.') + (module.is_none() ? std::string() : utf8(module));
        try {
          base = utf8(resolve(make_text(relative), package));
        } catch (nb::python_error& e) {
          if (!is_general_error(e)) throw;
          continue;  // beyond the top-level package: the import itself fails
        }
      } else if (!module.is_none()) {
        base = utf8(module);
      }
      if (base.empty()) continue;
      add_prefixes(base, names);
      // `from package import module` imports the module.
      for (nb::handle alias : node.attr("names")) {
        const std::string name = utf8(alias.attr("name"));
        // The alias may be a function or a class rather than a module; such a name is normally not
        // in sys.modules and drops out in the lookup below.
        if (name != "*") names.push_back(base + "." + name);
      }
    }
  } catch (nb::python_error& e) {
    // A source that cannot be read or parsed: its build failed, or will; the file itself is the input.
    if (!is_general_error(e)) throw;
  }

  std::vector<std::string> files;
  for (const std::string& name : names) {
    PyObject* module = PyDict_GetItemString(modules.ptr(), name.c_str());  // borrowed
    if (module == nullptr) continue;
    const std::string found_file = file_of(nb::handle(module));
    if (found_file.empty() || found_file == file || !watched(found_file)) continue;
    files.push_back(found_file);
    const std::vector<std::string>& more = module_closure(found_file);
    files.insert(files.end(), more.begin(), more.end());
  }
  // Two imports that share a third module both bring it in, hence the removal of duplicates.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<std::string>& kept = closures_[file];
  kept = std::move(files);
  return kept;
}

// Appends to `out` the files defining the components placed by `file`, not `file` itself, which
// the caller has already added. The source is depth 0, so templates down to depth 16 are still
// read.
void InputDiscovery::template_inputs(const std::string& file, std::vector<std::string>& out, int depth) {
  if (depth > kTemplateDepth || cells_.is_none()) return;
  nb::object document;
  try {
    nb::object text =
        nb::module_::import_("pathlib").attr("Path")(path_text(file)).attr("read_text")(nb::arg("encoding") = "utf-8");
    document = nb::module_::import_("yaml").attr("safe_load")(text);
  } catch (nb::python_error& e) {
    if (!is_general_error(e)) throw;
    return;
  }
  if (!nb::isinstance<nb::dict>(document)) return;
  nb::dict top = nb::borrow<nb::dict>(document);
  if (!top.contains("instances") || !nb::isinstance<nb::dict>(top["instances"])) return;
  const Services host = services();
  for (auto [name, instance] : nb::borrow<nb::dict>(top["instances"])) {
    (void)name;
    if (!nb::isinstance<nb::dict>(instance) || !nb::borrow<nb::dict>(instance).contains("component")) continue;
    nb::object component = instance["component"];
    nb::object factory;
    // Guarded per instance: a component whose lookup fails is passed over and the remaining ones
    // are still followed. Errors that are not general ones, such as an interruption, pass through.
    try {
      if (!truth(cells_.attr("__contains__")(component))) continue;
      factory = cells_[component];
      const std::string where = absolute_path(host.get_cell_path(factory));
      if (!watched(where)) continue;  // a PDK cell: the PDK's identity covers it
      out.push_back(where);
      if (is_template(where)) {
        template_inputs(where, out, depth + 1);
      } else {
        const std::vector<std::string>& more = module_closure(where);
        out.insert(out.end(), more.begin(), more.end());
      }
    } catch (nb::python_error& e) {
      if (!is_general_error(e)) throw;
    }
  }
}

std::string InputDiscovery::after(const std::string& source) {
  std::vector<std::string> files;
  if (!source.empty()) {
    // The source is recorded even outside the watched folders; only its imports are left
    // unfollowed then.
    files.push_back(source);
    if (is_template(source)) {
      template_inputs(source, files, 0);
    } else if (watched(source)) {
      const std::vector<std::string>& more = module_closure(source);
      files.insert(files.end(), more.begin(), more.end());
    }
  }
  if (before_.is_valid()) {
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::list items = nb::steal<nb::list>(PyDict_Items(modules.ptr()));
    for (nb::handle item : items) {
      nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
      // Modules this class loads for itself, such as ast or yaml, can look new here as well; the
      // watched() test in add_module_file filters by folder.
      if (PySet_Contains(before_.ptr(), name.ptr()) == 1) continue;
      add_module_file(PyTuple_GET_ITEM(item.ptr(), 1), files);
    }
    // The snapshot serves one build: another after() without a new before() skips this comparison.
    before_.reset();
  }
  // Sorting makes the payload's order independent of the order in which modules were loaded.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  // Four fields per file, each ended by a NUL, which no path can contain: path, digest, size,
  // modification time. An unreadable "/p/a.py" becomes "/p/a.py", an empty digest, "-1" and "-1".
  std::string payload;
  for (const std::string& file : files) {
    const std::optional<FileFacts> facts = probe_.facts(file);
    // A file the build read that cannot be read now is recorded without a digest: never the same.
    payload.append(file).push_back('\0');
    payload.append(facts ? facts->digest : std::string()).push_back('\0');
    append_number(payload, facts ? facts->size : -1);
    payload.push_back('\0');
    append_number(payload, facts ? facts->mtime_ns : -1);
    payload.push_back('\0');
  }
  return payload;
}

// Expects the field order written by after(). An empty payload gives no entries, and a last record
// with fewer than four terminated fields is dropped. std::stoll throws if a size or time is not a
// number.
std::vector<FileFacts> InputDiscovery::read(std::string_view payload) {
  std::vector<FileFacts> out;
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < payload.size()) {
    const std::size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) break;
    fields.emplace_back(payload.substr(start, end - start));
    start = end + 1;
    // Fields gather until a record is complete; clearing them below starts the next one.
    if (fields.size() < 4) continue;
    FileFacts facts;
    facts.path = std::move(fields[0]);
    facts.digest = std::move(fields[1]);
    facts.size = std::stoll(fields[2]);
    facts.mtime_ns = std::stoll(fields[3]);
    out.push_back(std::move(facts));
    fields.clear();
  }
  return out;
}

}  // namespace photonyx::host::batch
