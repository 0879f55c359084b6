// Interruptions of a batch build: SIGTERM handled as Ctrl-C while a command runs, and the quiet
// moment a command needs to clean up after the first interruption.
//
//   const TerminationAsInterrupt term;   // SIGTERM raises KeyboardInterrupt until the scope ends
//   ...
//   catch (KeyboardInterrupt) { InterruptsHeld held; clean_up(); throw; }
#pragma once

#include <signal.h>

#include <nanobind/nanobind.h>

namespace photonyx::host::batch {

namespace nb = nanobind;

// While it lives, SIGTERM raises KeyboardInterrupt("terminated (SIGTERM)") in the main thread,
// as Ctrl-C raises KeyboardInterrupt, so that a build stopped by a job scheduler or `kill` cleans up
// as after Ctrl-C. The handler that was in place comes back when the scope ends. Python handles
// signals in its main thread only: in another thread this does nothing.
class TerminationAsInterrupt {
 public:
  TerminationAsInterrupt();
  ~TerminationAsInterrupt();
  TerminationAsInterrupt(const TerminationAsInterrupt&) = delete;
  TerminationAsInterrupt& operator=(const TerminationAsInterrupt&) = delete;

 private:
  nb::object previous_;  // the Python handler, or None when the one in place was not set from Python
  bool installed_ = false;
};

// While it lives, SIGINT and SIGTERM are ignored, and one that arrived just before is dropped: the
// clean-up after an interruption (partial files removed, the log's last line, the build report)
// is not cut short by a second Ctrl-C. The handlers in place come back when it ends.
class InterruptsHeld {
 public:
  InterruptsHeld() noexcept;
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction term_ {};
  bool held_ = false;
};

}  // namespace photonyx::host::batch
