/*
 * Holds the per-cell file rules of a batch run: the log stem of a refused cell, the check of a
 * cell's paths against the file system's limits, the clean-up after a failed build and the wording
 * of closing log lines. What remove_outputs reports goes to removed_outputs_record, so the log
 * names just the files that were really removed.
 */
#include "core/batch/cell_files.hpp"

#include "core/batch/paths.hpp"

namespace photonyx::batch {
namespace {

// ".busy.log" is the longest ending a refused cell's stem gets.
constexpr std::size_t kMarkerEnding = 9;

}  // namespace

std::string refused_stem(std::string_view name, const FileLimits& limits) {
  // A name_max of 255 leaves 246 bytes for the stem; 26 or less gives the floor of 17, so the
  // subtraction never goes below zero.
  const std::size_t room = limits.name_max > kMarkerEnding + 17 ? limits.name_max - kMarkerEnding : 17;
  return paths::shortened_stem(paths::flattened_name(name), room);
}

bool fits_file_system(const CellFiles& files, const FileLimits& limits, std::string_view marker) {
  const auto fit = [&](std::string_view path) { return paths::fits_limits(path, limits.name_max, limits.path_max); };
  // An empty marker means the cell has none, so it cannot fail the check.
  return fit(paths::partial_path(files.gds)) && fit(paths::partial_path(files.ports)) && fit(files.log) &&
         (marker.empty() || fit(marker));
}

RemovedOutputs remove_outputs(const CellFiles& files) noexcept {
  RemovedOutputs removed;
  if (files.refused()) return removed;
  removed.gds = remove_quietly(files.gds);
  removed.ports = remove_quietly(files.ports);
  return removed;
}

std::string removed_outputs_record(const RemovedOutputs& removed) {
  if (!removed.any()) return {};
  // At least one flag is set here, which leaves the ports file alone as the last case.
  const char* what = removed.gds && removed.ports ? "the GDSII and ports files"
                     : removed.gds                ? "the GDSII file"
                                                  : "the ports file";
  return std::string("REMOVED ") + what +
         " of an earlier build: this build failed before its GDSII file was complete, so the cell is not built "
         "(a later run builds it again).\n";
}

std::string success_sentence(std::string_view cell_name) {
  return "SUCCESS: Succesfully built '" + std::string(cell_name) + ".gds'.";
}

std::string interrupted_record(std::string_view header, std::string_view interruption) {
  return std::string(header) + std::string(interruption) +
         "; no GDSII or ports file of this build was kept (a later run builds the cell again).\n";
}

}  // namespace photonyx::batch
