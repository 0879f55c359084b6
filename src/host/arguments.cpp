/*
 * Builds the Python type objects that signatures show, and turns the values of a call into C++
 * ones, raising a Python error for a value it refuses. Results of the C API pass through one
 * helper that takes over the reference or throws the pending error. A path is first reduced to a
 * text, then searched for a NUL, and only then wrapped.
 */
#include "host/arguments.hpp"

#include "host/layout.hpp"
#include "host/platform.hpp"

namespace photonyx::host {
namespace {

nb::object type_object(PyTypeObject* type) { return nb::borrow(reinterpret_cast<PyObject*>(type)); }

// Takes a new reference and owns it from here; a borrowed one would be released once too often.
nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace

nb::object text_type() { return type_object(&PyUnicode_Type); }
nb::object float_type() { return type_object(&PyFloat_Type); }
nb::object bool_type() { return type_object(&PyBool_Type); }
nb::object dict_type() { return type_object(&PyDict_Type); }

nb::object union_of(nb::handle a, nb::handle b) { return checked(PyNumber_Or(a.ptr(), b.ptr())); }

nb::object path_like_of(nb::handle t) { return nb::module_::import_("os").attr("PathLike")[t]; }

std::string TextPath::file_system_path() const { return path_bytes(text_); }

std::string TextPath::display_name() const { return utf8(text_); }

TextPath text_path(nb::handle given, const std::string& refusal) {
  nb::object path = nb::borrow(given);
  // The protocol is looked up on the type, as os.fspath does: an instance attribute does not count.
  if (!PyUnicode_Check(path.ptr()) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())), "__fspath__")) {
    path = checked(PyOS_FSPath(path.ptr()));
  }
  if (!PyUnicode_Check(path.ptr())) {
    // Bytes given directly read "not bytes"; an object whose __fspath__ gives bytes names both
    // types.
    const std::string kind =
        path.is(given) ? type_name_of(path) : type_name_of(given) + " whose path is " + type_name_of(path);
    raise_error(PyExc_TypeError, refusal + ", a text (str) or an os.PathLike, not " + kind);
  }
  const Py_ssize_t nul = PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GetLength(path.ptr()), 1);
  // -2 means the search itself failed, -1 that there is no NUL.
  if (nul == -2) throw nb::python_error();
  if (nul >= 0) raise_error(PyExc_ValueError, "embedded null byte");
  return TextPath(nb::steal<nb::str>(path.release()));
}

double number(nb::handle value, const std::string& refusal) {
  const bool is_number = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
  // Python's bool is a subclass of int and passes PyLong_Check, hence its own test.
  if (PyBool_Check(value.ptr()) || !is_number) raise_error(PyExc_TypeError, refusal + ", not " + type_name_of(value));
  return real_value(value, refusal.c_str());
}

}  // namespace photonyx::host
