#include "host/signals.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>

namespace nb = nanobind;

namespace photonyx::host {

void PythonSignals::check() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

int PythonSignals::blocking(const std::function<int()>& wait) {
  // errno is the wait's, also after the GIL is taken back.
  int result = 0;
  int error_number = 0;
  {
    nb::gil_scoped_release release;
    result = wait();
    error_number = errno;
  }
  errno = error_number;
  return result;
}

}  // namespace photonyx::host
