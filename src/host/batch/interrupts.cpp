#include "host/batch/interrupts.hpp"

#include "host/platform.hpp"

namespace photonyx::host::batch {

TerminationAsInterrupt::TerminationAsInterrupt() {
  nb::module_ signals = nb::module_::import_("signal");
  nb::object sigterm = signals.attr("SIGTERM");
  nb::object handler =
      nb::cpp_function([](nb::handle, nb::handle) { raise_error(PyExc_KeyboardInterrupt, "terminated (SIGTERM)"); });
  try {
    previous_ = signals.attr("getsignal")(sigterm);
    signals.attr("signal")(sigterm, handler);
    installed_ = true;
  } catch (nb::python_error& e) {
    // signal.signal works in the main thread only (ValueError elsewhere): then SIGTERM stays as it is.
    if (!e.matches(PyExc_ValueError)) throw;
  }
}

TerminationAsInterrupt::~TerminationAsInterrupt() {
  if (!installed_) return;
  try {
    nb::module_ signals = nb::module_::import_("signal");
    nb::object restore = previous_.is_none() ? signals.attr("SIG_DFL") : previous_;
    signals.attr("signal")(signals.attr("SIGTERM"), restore);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("restoring the SIGTERM handler");
  }
}

InterruptsHeld::InterruptsHeld() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGINT, &ignore, &int_) != 0) return;
  if (::sigaction(SIGTERM, &ignore, &term_) != 0) {
    ::sigaction(SIGINT, &int_, nullptr);
    return;
  }
  held_ = true;
  // A signal that came just before is still pending in Python: run its handler now and drop the
  // KeyboardInterrupt it raises, which the one being handled already stands for.
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
}

InterruptsHeld::~InterruptsHeld() {
  if (!held_) return;
  ::sigaction(SIGTERM, &term_, nullptr);
  ::sigaction(SIGINT, &int_, nullptr);
}

}  // namespace photonyx::host::batch
