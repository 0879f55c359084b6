// The init of an extension module: PHOTONYX_MODULE(name, m) { ... } in place of NB_MODULE.
//
// A module's load must fail with the error that ended its init: a TypeError for a settings default
// of the wrong kind, an ImportError naming a missing host name. nanobind reports a Python error of
// the init as ImportError("Encountered an error while initializing the extension.") caused by the
// real one, and the host shows its users only the outer message; a C++ exception becomes an
// ImportError with its text. PHOTONYX_MODULE makes both plain:
//   - the body runs after the core's error translators are registered (host/errors.hpp), and a
//     core error it throws becomes its own Python error (photonyx::TypeError -> TypeError);
//   - the module's PyInit wraps nanobind's, so that the init's error is raised as it is.
//
// Usage, once per module source (one module per shared object):
//
//   PHOTONYX_MODULE(assemble_circuits, m) {
//     m.def("f", &f);
//     if (bad) throw photonyx::TypeError("...");   // import fails with TypeError("...")
//   }
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace photonyx::host {

namespace nb = nanobind;

using ModuleBody = void (*)(nb::module_& module);

// Registers the error translators, then runs body(module); a core error from the body is raised
// as its Python error (a python_error), anything else passes on as it is.
void run_module_body(nb::module_ module, ModuleBody body);

// Takes the multi-phase module definition that nanobind's PyInit returned, names it `name` and
// wraps its exec slot so that the init's own error is raised; returns the same definition (or
// nullptr unchanged).
PyObject* with_plain_init_errors(PyObject* module_def, const char* name) noexcept;

}  // namespace photonyx::host

// nanobind's module is defined under an inner name; PyInit_<name>, the entry point Python looks
// for, hands on its definition with the plain init errors.
#define PHOTONYX_MODULE(name, variable)                                                        \
  static void photonyx_module_body_##name(::nanobind::module_& variable);                      \
  NB_MODULE(photonyx_nanobind_##name, photonyx_module) {                                       \
    ::photonyx::host::run_module_body(photonyx_module, &photonyx_module_body_##name);          \
  }                                                                                            \
  extern "C" NB_EXPORT PyObject* PyInit_##name() {                                             \
    return ::photonyx::host::with_plain_init_errors(PyInit_photonyx_nanobind_##name(), #name); \
  }                                                                                            \
  static void photonyx_module_body_##name(::nanobind::module_& variable)
