// A command module's load must fail with the error that ended its init: a TypeError for a settings
// default of the wrong kind, an ImportError naming a missing host name. nanobind reports every such
// error as ImportError("Encountered an error while initializing the extension.") caused by the real
// one, and the host shows its users only the outer message. with_plain_init_errors puts the cause
// back in its place.
//
// Usage, in the module's source (the rename works because the token nanobind pastes is rescanned):
//
//   #define PyInit_assemble_circuits photonyx_nanobind_init_assemble_circuits
//   NB_MODULE(assemble_circuits, m) { ... }
//   #undef PyInit_assemble_circuits
//   extern "C" NB_EXPORT PyObject* PyInit_assemble_circuits() {
//     return photonyx::host::with_plain_init_errors(photonyx_nanobind_init_assemble_circuits());
//   }
#pragma once

#include <Python.h>

namespace photonyx::host {

// Takes the multi-phase module definition that nanobind's PyInit returned and wraps its exec slot;
// returns the same definition (or nullptr unchanged). One module per shared object.
PyObject* with_plain_init_errors(PyObject* module_def) noexcept;

}  // namespace photonyx::host
