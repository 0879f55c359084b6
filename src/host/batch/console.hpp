// What both batch-build commands show on the console: one line per cell through the host's logger,
// and the end of a command that a failure stopped.
//
//   const CellLine line("python", cell_name);   // "[python] NAME... "
//   line.built(host, gds_path);                 // logger.info("[python] NAME... SUCCESS. -> GDS")
//   line.failed(host);                          // logger.error("[python] NAME... FAILED.")
//   stop_after_failure(error);                  // "FAILED." / str(error), then typer.Exit(1)
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

class CellLine {
 public:
  // "[<kind>] <cell name>... "; the name is a text.
  CellLine(std::string_view kind, nb::handle cell_name);
  void built(const Services& host, const std::string& gds) const;  // "SUCCESS. -> <gds>", as info
  void failed(const Services& host) const;                         // "FAILED.", as error

 private:
  nb::str lead_;
};

// Ends a command that a cell's failure stops, with no console line for the cell: "FAILED." on the
// standard output, str(error) on the standard error (the streams current now), exit status 1.
[[noreturn]] void stop_after_failure(nb::handle error);

}  // namespace photonyx::host::batch
