#include "host/yaml_tree.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "host/platform.hpp"

namespace photonyx::host {
namespace {

// datetime.date (datetime.datetime derives from it), looked up once and kept for the process.
PyObject* g_date_type = nullptr;

PyObject* date_type() {
  if (g_date_type == nullptr) load_yaml_tree_support();
  return g_date_type;
}

// Py_EnterRecursiveCall/Py_LeaveRecursiveCall as a scope: a nesting deeper than the recursion limit
// raises Python's RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting a YAML value") != 0) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

Value integer(PyObject* value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
    return Value::integer(static_cast<std::int64_t>(small));
  }
  // Beyond int64: the decimal text, which the tree keeps exactly. int.__repr__ rather than str(), so
  // that an int subclass with its own __str__ cannot change the digits.
  nb::object digits = nb::steal(PyLong_Type.tp_repr(value));
  if (!digits.is_valid()) throw nb::python_error();
  return Value::integer_from_decimal(utf8(digits));
}

// "{" + ", ".join(sorted(repr(e) for e in v)) + "}", or "set()": one text however the set iterates.
std::string set_text(PyObject* value) {
  std::vector<std::string> reprs;
  nb::object iterator = nb::steal(PyObject_GetIter(value));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* element = PyIter_Next(iterator.ptr())) {
    nb::object held = nb::steal(element);
    reprs.push_back(utf8(repr_of(held)));
  }
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  if (reprs.empty()) return "set()";
  // Byte order of these texts is code-point order, which is how Python's sorted() orders str.
  std::sort(reprs.begin(), reprs.end());
  std::string text = "{";
  for (std::size_t i = 0; i < reprs.size(); ++i) {
    if (i != 0) text += ", ";
    text += reprs[i];
  }
  text += "}";
  return text;
}

Value opaque(PyObject* value) {
  const std::string type_name = utf8(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value))).attr("__name__"));
  if (PyBytes_Check(value)) return Value::opaque(type_name, utf8(repr_of(value)));
  if (PySet_Check(value)) return Value::opaque(type_name, set_text(value));
  const int is_date = PyObject_IsInstance(value, date_type());
  if (is_date < 0) throw nb::python_error();
  if (is_date != 0) return Value::opaque(type_name, utf8(text_of(value)));
  raise_error(PyExc_TypeError, "a YAML value of type " + type_name +
                                   " cannot be read into a netlist (expected None, bool, int, float, str, list, "
                                   "dict, datetime, date, bytes or set)");
}

Value convert(PyObject* value) {
  if (value == Py_None) return Value::none();
  if (PyBool_Check(value)) return Value::boolean(value == Py_True);
  if (PyLong_Check(value)) return integer(value);
  if (PyFloat_Check(value)) return Value::real(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_Check(value)) return Value::text(utf8(value));
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const RecursionGuard guard;
    Sequence out;
    // PySequence_Fast_ITEMS is stable for a tuple; for a list, converting an element runs no Python
    // code that could change it (only built-in conversions and repr/str of opaque scalars).
    nb::object items = nb::steal(PySequence_Fast(value, "expected a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return Value::sequence(std::move(out));
  }
  if (PyDict_Check(value)) {
    const RecursionGuard guard;
    Mapping out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(value)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      // PyDict_Next hands out borrowed references; hold them while converting.
      nb::object held_key = nb::borrow(key);
      nb::object held_item = nb::borrow(item);
      Value k = convert(held_key.ptr());
      out.insert_or_assign(std::move(k), convert(held_item.ptr()));
    }
    return Value::mapping(std::move(out));
  }
  return opaque(value);
}

nb::object checked(PyObject* made) {
  if (made == nullptr) throw nb::python_error();
  return nb::steal(made);
}

}  // namespace

void load_yaml_tree_support() {
  if (g_date_type != nullptr) return;
  nb::object date = nb::module_::import_("datetime").attr("date");
  g_date_type = date.release().ptr();  // kept for the life of the process
}

Value to_tree(nb::handle value) { return convert(value.ptr()); }

Value to_settings_tree(nb::handle settings) {
  if (settings.is_none()) return Value::none();
  Mapping out;
  nb::object items = nb::steal(PyObject_CallMethod(settings.ptr(), "items", nullptr));
  if (!items.is_valid()) throw nb::python_error();
  nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    const nb::object pair = nb::steal(raw);
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
      raise_error(PyExc_TypeError, "settings.items() must yield (key, value) pairs");
    }
    Value key = convert(PyTuple_GET_ITEM(pair.ptr(), 0));
    PyObject* item = PyTuple_GET_ITEM(pair.ptr(), 1);
    Value value;
    try {
      value = convert(item);
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_TypeError)) throw;
      value = Value::opaque(type_name_of(item), utf8(repr_of(item)));
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  return Value::mapping(std::move(out));
}

nb::object to_python(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::None: return nb::none();
    case Value::Tag::Bool: return nb::bool_(value.bool_unchecked());
    case Value::Tag::Int64: return checked(PyLong_FromLongLong(static_cast<long long>(value.small_int_unchecked())));
    case Value::Tag::BigInt: return checked(PyLong_FromString(value.big_int_unchecked().c_str(), nullptr, 10));
    case Value::Tag::Real: return checked(PyFloat_FromDouble(value.real_unchecked()));
    case Value::Tag::Text: return make_text(value.as_text());
    case Value::Tag::Opaque: return make_text(value.opaque_unchecked().text);
    case Value::Tag::Seq: {
      nb::list out;
      for (const Value& element : value.as_sequence()) out.append(to_python(element));
      return out;
    }
    case Value::Tag::Map: {
      nb::dict out;
      for (const MappingEntry& e : value.as_mapping()) out[to_python(e.key)] = to_python(e.value);
      return out;
    }
  }
  return nb::none();
}

}  // namespace photonyx::host
