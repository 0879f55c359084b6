// Where one cell's files go, whether the file system can hold them, and what the cell's log says
// about a build that ended well or was interrupted.
//
//   CellFiles files{.gds = "/p/build/gds/mzi.gds", .ports = "/p/build/gds/ports/mzi.json",
//                   .log = "/p/build/log/mzi.log"};
//   if (!fits_file_system(files, limits, marker)) files = {.refusal = "...", .log = ...};
//   refused_stem("../x", limits) == "..%2Fx"      // a refused cell's log is "..%2Fx.log"
//   success_sentence("mzi") == "SUCCESS: Succesfully built 'mzi.gds'."
//   const RemovedOutputs removed = remove_outputs(files);   // a failed build's files at the final paths
//   log << removed_outputs_record(removed);                 // "" when there were none
#pragma once

#include <string>
#include <string_view>

#include "core/batch/files.hpp"

namespace photonyx::batch {

// Where one cell's files go (file-system bytes). A cell with a refusal is never built: it has only
// a log (and, in the circuit command, a busy marker), under a name that any file system takes.
struct CellFiles {
  std::string refusal;  // why the cell cannot be built (UTF-8); empty when it can
  std::string gds;      // not used when refused
  std::string ports;    // not used when refused
  std::string log;

  bool refused() const { return !refusal.empty(); }
};

// The stem of the log (and marker) of a refused cell: the name flattened into one segment
// (paths::flattened_name) and shortened to leave room for ".busy.log" within the file system's
// limit.
std::string refused_stem(std::string_view name, const FileLimits& limits);

// True when the file system can hold every file the cell would get: the partial siblings of its
// GDSII and ports files, its log and, when given, its busy marker.
bool fits_file_system(const CellFiles& files, const FileLimits& limits, std::string_view marker = {});

// The files of a cell that a failed build removed from their final paths.
struct RemovedOutputs {
  bool gds = false;
  bool ports = false;
  bool any() const { return gds || ports; }
};

// Removes the GDSII and ports files at the final paths of `files` (nothing for a refused cell).
// A cell that failed before this build's GDSII file was complete must not look built, as make
// deletes a target whose rule failed: what an earlier build left there no longer stands for the
// cell's sources, and a later run with skip-existing would take it for built. Never raises: it runs
// while a failed build is cleaned up.
RemovedOutputs remove_outputs(const CellFiles& files) noexcept;

// The last line of such a cell's log, with its line end, when something was removed; "" when not:
// "REMOVED the GDSII and ports files of an earlier build: this build failed before its GDSII file
// was complete, so the cell is not built (a later run builds it again).\n"
std::string removed_outputs_record(const RemovedOutputs& removed);

// "SUCCESS: Succesfully built 'NAME.gds'.", the log line of a built cell. The users' tools search
// the logs for it, spelling included.
std::string success_sentence(std::string_view cell_name);

// What the log of an interrupted cell ends with: `header` ("INTERRUPTED building NAME: " or
// "INTERRUPTED: "), the interruption, and that nothing new of the cell was kept.
std::string interrupted_record(std::string_view header, std::string_view interruption);

}  // namespace photonyx::batch
