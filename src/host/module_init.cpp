#include "host/module_init.hpp"

#include <cstring>
#include <exception>

#include "host/errors.hpp"

namespace photonyx::host {
namespace {

using ExecSlot = int (*)(PyObject*);

ExecSlot g_nanobind_exec = nullptr;

constexpr const char* kNanobindInitError = "Encountered an error while initializing the extension.";

// The pending error as one exception object (taken out of the error indicator), and back.
PyObject* take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return value;
#endif
}

void put_error(PyObject* value) {  // steals `value`
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Replaces a pending ImportError raised by nanobind's init wrapper with the error that caused it.
void unwrap_init_error() {
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return;
  PyObject* value = take_error();
  if (value == nullptr) return;
  PyObject* cause = PyException_GetCause(value);
  PyObject* text = PyObject_Str(value);
  const char* message = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  const bool wrapped = cause != nullptr && message != nullptr && std::strcmp(message, kNanobindInitError) == 0;
  PyErr_Clear();  // a failed str() must not mask the init's error
  Py_XDECREF(text);
  if (wrapped) {
    Py_DECREF(value);
    put_error(cause);
  } else {
    Py_XDECREF(cause);
    put_error(value);
  }
}

int exec_with_plain_errors(PyObject* module) {
  if (g_nanobind_exec(module) == 0) return 0;
  unwrap_init_error();
  return -1;
}

}  // namespace

void run_module_body(nb::module_ module, ModuleBody body) {
  register_error_translators();
  try {
    body(module);
  } catch (nb::python_error&) {
    throw;
  } catch (...) {
    // nanobind would raise ImportError(what()) for any C++ exception of the init; a core error
    // is raised as the module boundary maps it everywhere else.
    if (!set_core_error(std::current_exception())) throw;
    throw nb::python_error();
  }
}

PyObject* with_plain_init_errors(PyObject* module_def, const char* name) noexcept {
  if (module_def == nullptr) return nullptr;
  auto* def = reinterpret_cast<PyModuleDef*>(module_def);
  // The definition carries nanobind's inner name; the module is known by its own.
  def->m_name = name;
  for (PyModuleDef_Slot* slot = def->m_slots; slot != nullptr && slot->slot != 0; ++slot) {
    if (slot->slot != Py_mod_exec || slot->value == reinterpret_cast<void*>(&exec_with_plain_errors)) continue;
    g_nanobind_exec = reinterpret_cast<ExecSlot>(slot->value);
    slot->value = reinterpret_cast<void*>(&exec_with_plain_errors);
  }
  return module_def;
}

}  // namespace photonyx::host
