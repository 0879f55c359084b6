// What both batch-build commands show on the console: one line per cell through the host's logger,
// and the status line of a terminal.
//
//   const CellLine line("python", cell_name);   // "[python] NAME... "
//   line.built(host, gds_path);                 // logger.info("[python] NAME... SUCCESS. -> GDS")
//   line.failed(host);                          // logger.error("[python] NAME... FAILED.")
//   ProgressLine progress;                      // on a terminal only
//   progress.draw(3, 40, cell_name);            // "[3/40] NAME", redrawn in place
//   progress.clear();                           // before any other line
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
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

// A status line "[k/N] NAME" on the standard error stream, redrawn in place as the cells go by. It
// is shown only when that stream is a terminal, the environment does not set CI and the terminal
// is not a dumb one: never in a log, a pipe or a CI job. It is cut to the terminal's width, so that
// it never wraps, and cleared before anything else is written to the stream.
class ProgressLine {
 public:
  ProgressLine();  // decides from sys.stderr and the environment, now
  bool shown() const { return active_; }
  void draw(std::size_t k, std::size_t n, nb::handle cell_name);
  // Any one-line text in its place (control characters are the caller's to keep out).
  void show(nb::str text);
  void clear();

 private:
  nb::object stream_;
  bool active_ = false;
  bool drawn_ = false;
};

}  // namespace photonyx::host::batch
