// The build tree's state for --skip-unchanged: .build_state.json in the log folder, next to the
// build report, with one record per cell built (core/batch/build_record.hpp), read at the start of
// a run and written whole at its end, however it ends once the run holds the tree.
//
//   BuildState state(paths::join(log_dir, ".build_state.json"), facts);
//   if (state.problem()) warn(...);                  // every cell is built
//   std::optional<std::string> why = state.why_build(cell_facts);   // nothing: unchanged
//   state.built(cell_facts, InputDiscovery::read(result.payload), seconds);
//   state.forget(name);                              // failed or interrupted: no key
//   state.save();
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/batch/build_record.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

// What every cell's key holds from the run: the versions, the PDK, the options.
struct RunFacts {
  std::string versions;
  std::string pdk;
  std::vector<std::pair<std::string, std::string>> options;
};

// The PDK's name with its distribution's version ("demo 0.1.0"), or, for a PDK that no installed
// distribution holds, with the digest of the Python files of the packages that define its cells
// ("demo files 1a2b3c4d5e6f"). Modules below `project` (the project's cells joined to the PDK) are
// not the PDK's.
std::string pdk_identity(nb::handle pdk, nb::handle pdk_name, const std::string& project);
// The package folders of the PDK's cells, outside `project`.
std::vector<std::string> pdk_folders(nb::handle pdk, const std::string& project);
// photonyx's, KLayout's and Python's versions.
std::string version_facts();

class BuildState {
 public:
  BuildState(std::string path, RunFacts facts);

  // Why the file read holds nothing this run can use; nothing when it was missing or good.
  const std::optional<std::string>& problem() const { return problem_; }
  const std::string& path() const { return path_; }
  const RunFacts& facts() const { return facts_; }

  // The cell's facts now, with the run's.
  photonyx::batch::CellFacts cell_facts(std::string name, std::string kind, std::string source, std::string gds,
                                        std::string ports) const;
  // Why the cell must be built; nothing when it is unchanged. `shown` turns a path into its text.
  std::optional<std::string> why_build(const photonyx::batch::CellFacts& cell,
                                       const std::function<std::string(const std::string&)>& shown);
  // The seconds the cell's last build took, when it is known.
  std::optional<double> last_seconds(const std::string& name) const;
  void built(const photonyx::batch::CellFacts& cell, std::vector<photonyx::batch::FileFacts> inputs, double seconds);
  void forget(const std::string& name) { cells_.erase(name); }
  // Writes the file whole. Cells of the file that this run did not touch keep their records.
  void save() const;

 private:
  std::string path_;
  RunFacts facts_;
  std::optional<std::string> problem_;
  std::unordered_map<std::string, photonyx::batch::CellRecordOnDisk> cells_;  // by name (UTF-8)
  photonyx::batch::FileProbe probe_;
};

}  // namespace photonyx::host::batch
