/*
 * Turns any iterable into a list that can be read by position, and compares texts through the
 * UTF-8 bytes CPython caches inside the str.
 */
#include "host/reading.hpp"

namespace photonyx::host {

List List::of(nb::object iterable) {
  if (PyList_CheckExact(iterable.ptr())) return List(std::move(iterable));
  PyObject* list = PySequence_List(iterable.ptr());
  if (list == nullptr) throw nb::python_error();
  return List(nb::steal(list));
}

bool same_text(nb::handle value, std::string_view utf8) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    // Left pending, the encoding error would surface in a later, unrelated call.
    PyErr_Clear();
    return false;
  }
  return std::string_view(data, static_cast<std::size_t>(size)) == utf8;
}

}  // namespace photonyx::host
