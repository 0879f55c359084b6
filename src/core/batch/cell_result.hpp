// What building one cell gave, wherever it was built: in the run's own process, in a worker
// process, or elsewhere. Executors carry it from the builder to the run unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace photonyx::batch {

struct CellResult {
  enum class Kind : std::uint8_t {
    built,        // its files are in place
    failed,       // an error of the general class, recorded in its log
    no_outcome,   // neither a component nor a failure: the log's guard absorbed an interruption
    interrupted,  // built elsewhere and interrupted there; in the run's process the interruption passes on
    escaped,      // an error the cell's guard did not handle, where the build ran; in the run's process it passes on
  };
  Kind kind = Kind::failed;
  bool gds_kept = false;
  bool ports_kept = false;
  std::string error_type;     // the error's type, e.g. "RuntimeError" (UTF-8); empty for none
  std::string error_message;  // str(error) (UTF-8, lone surrogates kept)
  // What a command's cells give besides their files (a check's findings, say), as bytes the
  // command alone reads. Empty for the build commands.
  std::string payload;
};

// The last kind there is; a kind that comes over a wire is checked against it.
inline constexpr CellResult::Kind kLastKind = CellResult::Kind::escaped;

}  // namespace photonyx::batch
