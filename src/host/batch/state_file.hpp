// A run's state file: one JSON document of a named format and version, read at the start of a run
// and written whole at its end (through a hidden sibling, renamed into place), so that a reader
// never finds half of one. What a run remembers between runs (verify's results, the builds' keys)
// lives in one.
//
//   StateDocument last = read_state_file(path, "photonyx-build-state", 1);
//   if (last.problem) warn(*last.problem);          // unreadable or foreign: nothing is known
//   nb::dict cells = last.cells;                    // {} when nothing is known
//   ...
//   write_state_file(path, "photonyx-build-state", 1, cells);
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace photonyx::host::batch {

namespace nb = nanobind;

struct StateDocument {
  nb::dict cells;  // the document's "cells", a dict; empty when nothing is known
  // Why a file that is there holds nothing this run can use: "cannot be read: ...", "is not JSON",
  // "is not a state file of this version". Nothing when the file is missing (a first run) or good.
  std::optional<std::string> problem;
};

// Never raises an error of the general class: a state that cannot be used is a state that knows
// nothing. A path that is no regular file (a FIFO, a folder) is not opened.
StateDocument read_state_file(const std::string& path, const char* format, int version);

// {"format": format, "version": version, "cells": cells}, indented, keys sorted.
void write_state_file(const std::string& path, const char* format, int version, nb::handle cells);

}  // namespace photonyx::host::batch
