// The host's side of core/common/interrupts.hpp: how a core loop that waits or runs long lets
// Python's signal handlers run.
//
//   host::PythonSignals signals;
//   std::string bytes = yaml::read_file(path, {.interrupts = &signals});
//
// check() runs the handlers of the signals that came since the last check (PyErr_CheckSignals):
// after a Ctrl-C the default handler raises KeyboardInterrupt, which crosses the core as
// nb::python_error and reaches the caller unchanged; a handler that returns lets the loop go on.
// blocking() runs a wait without the GIL, as Python's own blocking calls do, so that other Python
// threads (a writer feeding a FIFO, say) run meanwhile. Both are for the thread that holds the GIL.
#pragma once

#include <functional>

#include "core/common/interrupts.hpp"

namespace photonyx::host {

class PythonSignals final : public Interrupts {
 public:
  void check() override;
  int blocking(const std::function<int()>& wait) override;
};

}  // namespace photonyx::host
