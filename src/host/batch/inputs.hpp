// What a cell's build read as Python code or as a template, found in the process that built it:
// the discovered dependencies of a build, as ninja's depfiles give a compiler's headers.
//
// A cell depends on its source file; on every module of the watched folders (the project's cell
// folder, say) that the source imports, directly or through other such modules (read from the
// modules' import statements, resolved against the modules loaded: the imports that ran before the
// build, when the cell's module was loaded, count as much as those during it); on every module of
// those folders that was first loaded while the cell was built (an import inside a function, by
// importlib, by a PDK cell), with what it imports; and, for a template, on the templates and
// modules that define the components it places.
//
//   InputDiscovery found({cell_folder}, pdk.attr("cells"));
//   found.before();                                 // the modules loaded now
//   ... build the cell ...
//   result.payload = found.after(source);           // the files, digested where the build ran
//   std::vector<FileFacts> inputs = InputDiscovery::read(result.payload);   // in the run's process
//
// What it cannot see: code reached without an import statement in that chain (a registry filled
// by a module the cell never imports, a module imported by an earlier cell of the same process
// and only looked up in sys.modules), files read by other means (open(), a data file), and
// modules outside the watched folders (those of the PDK's package count through the PDK's
// version or digest).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/batch/build_record.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

class InputDiscovery {
 public:
  // `roots`: absolute folders (file-system bytes) whose modules and templates count. `cells`: the
  // active PDK's cells by name, for the components a template places (None: none known).
  InputDiscovery(std::vector<std::string> roots, nb::object cells);

  void before();
  // The files the build of the cell defined in `source` read, with their facts now.
  std::string after(const std::string& source);

  static std::vector<photonyx::batch::FileFacts> read(std::string_view payload);

 private:
  bool watched(const std::string& path) const;
  void refresh_modules();
  const std::vector<std::string>& module_closure(const std::string& file);
  void template_inputs(const std::string& file, std::vector<std::string>& out, int depth);
  void add_module_file(nb::handle module, std::vector<std::string>& out);

  std::vector<std::string> roots_;
  nb::object cells_;
  nb::object before_;  // a set of sys.modules' keys
  std::unordered_map<std::string, std::string> module_of_file_;
  Py_ssize_t modules_seen_ = -1;
  std::unordered_map<std::string, std::vector<std::string>> closures_;
  photonyx::batch::FileProbe probe_;
};

}  // namespace photonyx::host::batch
