/*
 * Wraps Python's iterator, string comparison and dict-of-lists operations so that a Python failure
 * is thrown as nb::python_error.
 */
#include "host/objects.hpp"

namespace photonyx::host {

nb::object iterator_of(nb::handle value) {
  nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  return iterator;
}

std::optional<nb::object> next_item(nb::handle iterator) {
  nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
  if (item.is_valid()) return item;
  if (PyErr_Occurred()) throw nb::python_error();
  return std::nullopt;
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// PyUnicode_Compare returns -1 both for "less" and for failure, so the error indicator decides.
bool same_text(nb::handle a, nb::handle b) {
  const int order = PyUnicode_Compare(a.ptr(), b.ptr());
  if (order == -1 && PyErr_Occurred()) throw nb::python_error();
  return order == 0;
}

void append_under(nb::dict& mapping, nb::handle key, nb::handle value) {
  PyObject* list = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (list == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list fresh;
    mapping[key] = fresh;
    // `list` is borrowed from here on; the dict's own reference keeps it alive after `fresh` goes
    // out of scope.
    list = fresh.ptr();
  }
  if (PyList_Append(list, value.ptr()) != 0) throw nb::python_error();
}

}  // namespace photonyx::host
