/*
 * Reads layout objects by duck typing through the CPython C API and turns each failed call that is
 * not handled on the spot into a thrown nb::python_error. Attribute and method names come mostly
 * from one table, filled on first use, and the helpers get, call and checked do the lookups that
 * the small wrapper classes are built from. Numbers and ids pass through converters that reject
 * wrong types with a message naming the value. Transformations take a faster route: a per-type
 * verdict, kept for the life of the process, decides between decoding one byte string and reading
 * the attributes one by one.
 */
#include "host/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/platform.hpp"

namespace photonyx::host {
namespace {

// Attribute and method names, interned once and kept for the life of the process, so that a lookup
// costs no string creation.
struct Names {
  PyObject* angle;
  PyObject* cell;
  PyObject* circuit_ref;
  PyObject* copy;
  PyObject* cross_section;
  PyObject* dbbox;
  PyObject* dcplx_trans;
  PyObject* disp;
  PyObject* each_net;
  PyObject* each_pin;
  PyObject* each_subcircuit;
  PyObject* each_subcircuit_pin;
  PyObject* id;
  PyObject* insts;
  // The Python name behind this field is "_insts", with the leading underscore; `insts` above is a
  // separate attribute.
  PyObject* insts_list;
  PyObject* is_mirror;
  PyObject* kcl;
  PyObject* l2n;
  PyObject* mag;
  PyObject* name;
  PyObject* netlist;
  PyObject* pin;
  PyObject* pin_count;
  PyObject* pin_id;
  PyObject* ports;
  PyObject* settings;
  PyObject* port_types_kwnames;  // the tuple ("port_types",)
  PyObject* property;
  PyObject* subcircuit;
  PyObject* to_bytes;
  PyObject* to_um;
  PyObject* top_circuit;
  PyObject* trans;
  PyObject* width;
  PyObject* x;
  PyObject* y;
};

// Returns a strong reference that names() keeps and never releases, so the pointers in the table
// stay valid.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw nb::python_error();
  return s;
}

// The table is built on the first call and sits on the heap without ever being deleted, so no
// destructor touches Python objects while the process shuts down. If an intern fails, the
// exception leaves the static uninitialised and the next call builds the table again.
const Names& names() {
  static const Names* n = [] {
    auto* made = new Names{};
    made->angle = intern("angle");
    made->cell = intern("cell");
    made->circuit_ref = intern("circuit_ref");
    made->copy = intern("copy");
    made->cross_section = intern("cross_section");
    made->dbbox = intern("dbbox");
    made->dcplx_trans = intern("dcplx_trans");
    made->disp = intern("disp");
    made->each_net = intern("each_net");
    made->each_pin = intern("each_pin");
    made->each_subcircuit = intern("each_subcircuit");
    made->each_subcircuit_pin = intern("each_subcircuit_pin");
    made->id = intern("id");
    made->insts = intern("insts");
    made->insts_list = intern("_insts");
    made->is_mirror = intern("is_mirror");
    made->kcl = intern("kcl");
    made->l2n = intern("l2n");
    made->mag = intern("mag");
    made->name = intern("name");
    made->netlist = intern("netlist");
    made->pin = intern("pin");
    made->pin_count = intern("pin_count");
    made->settings = intern("settings");
    made->pin_id = intern("pin_id");
    made->ports = intern("ports");
    made->port_types_kwnames = PyTuple_Pack(1, intern("port_types"));
    if (made->port_types_kwnames == nullptr) throw nb::python_error();
    made->property = intern("property");
    made->subcircuit = intern("subcircuit");
    made->to_bytes = intern("to_bytes");
    made->to_um = intern("to_um");
    made->top_circuit = intern("top_circuit");
    made->trans = intern("trans");
    made->width = intern("width");
    made->x = intern("x");
    made->y = intern("y");
    return made;
  }();
  return *n;
}

// Takes over a new reference; a null result means that a Python error is pending, which
// nb::python_error picks up. Pass only results that are new references: a borrowed one would be
// released once too often.
nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

nb::object get(nb::handle object, PyObject* name) { return checked(PyObject_GetAttr(object.ptr(), name)); }

// Calls the method by name in one step, which can spare the bound method object that a get
// followed by a call would make.
nb::object call(nb::handle object, PyObject* name) { return checked(PyObject_CallMethodNoArgs(object.ptr(), name)); }

nb::object call(nb::handle object, PyObject* name, nb::handle argument) {
  return checked(PyObject_CallMethodOneArg(object.ptr(), name, argument.ptr()));
}

// Accepts int and its subclasses, hence bool too, but no float. An int beyond 64 bits leaves here
// as Python's OverflowError.
std::int64_t integer_value(nb::handle value, const char* what) {
  if (!PyLong_Check(value.ptr())) {
    raise_error(PyExc_TypeError, std::string(what) + " must be an int, not " + type_name_of(value));
  }
  const long long n = PyLong_AsLongLong(value.ptr());
  // -1 is both a legal value and the error signal, so only a pending error tells them apart.
  if (n == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::string text_value(nb::handle value, const char* what) { return require_text(value, what); }

double real_value(nb::handle value, const char* what) {
  // An exact float is read directly and cannot fail, so the error check below is skipped for the
  // most common case.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double r = PyFloat_AsDouble(value.ptr());
  if (r == -1.0 && PyErr_Occurred() != nullptr) {
    // Only a TypeError is reworded to name `what`; an error of another type raised by the object's
    // own conversion passes unchanged. Text is not parsed: the str "1.5" ends in this TypeError.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string(what) + " must be a number, not " + type_name_of(value));
  }
  return r;
}

namespace {

// Serves both as the fallback for types without usable bytes and as the reference that
// reads_as_bytes compares the decoded numbers with.
Placement read_placement_by_attributes(nb::handle trans) {
  const Names& n = names();
  Placement p;
  nb::object disp = get(trans, n.disp);
  p.x = real_value(get(disp, n.x), "the displacement's x");
  p.y = real_value(get(disp, n.y), "the displacement's y");
  p.angle = real_value(get(trans, n.angle), "the rotation angle");
  p.mirror = truth(call(trans, n.is_mirror));
  p.magnification = real_value(get(trans, n.mag), "the magnification");
  return p;
}

// KLayout's DCplxTrans.to_bytes(): a version byte 1, a byte 0, then five doubles: the displacement
// x and y, the sine and cosine of the rotation, and the magnification, negative for a mirrored
// transformation. One call instead of six reads (each of which makes a Python object), at 10^5
// transformations a tenth of a second.
constexpr Py_ssize_t kTransBytes = 42;

// Returns false, leaving `p` untouched, for anything that is not exactly the expected layout: 2
// header bytes plus 5 doubles of 8 bytes make the 42 checked here.
bool decode_trans_bytes(nb::handle bytes, Placement& p) {
  if (!PyBytes_CheckExact(bytes.ptr()) || PyBytes_GET_SIZE(bytes.ptr()) != kTransBytes) return false;
  const char* data = PyBytes_AS_STRING(bytes.ptr());
  if (data[0] != 1 || data[1] != 0) return false;
  double v[5];
  // The doubles start at offset 2, where alignment for a double is not given, so they are copied
  // out and not read through a cast pointer.
  std::memcpy(v, data + 2, sizeof v);
  // As DCplxTrans.angle computes it: in [0, 360), within 1e-10 of 0 it is 0.
  double angle = std::atan2(v[2], v[3]) * (180.0 / 3.14159265358979323846);
  // atan2 gives -180 to 180 degrees. Sine -1 and cosine 0 give -90, which becomes 270; a rounding
  // residue such as -1e-12 becomes 0 and not a value just below 360.
  if (angle < -1e-10) {
    angle += 360.0;
  } else if (angle <= 1e-10) {
    angle = 0.0;
  }
  p.x = v[0];
  p.y = v[1];
  p.angle = angle;
  // One number carries two facts: -2.0 means mirrored with magnification 2.0.
  p.mirror = v[4] < 0.0;
  p.magnification = std::abs(v[4]);
  return true;
}

// The displacement must match exactly, while the angle gets a tolerance because decoding
// recomputes it from sine and cosine. The magnification's tolerance grows with its size: 1e-12 up
// to 1, 1e-9 at 1000. A NaN on either side compares as different, and a false result only sends
// the type to the slower attribute reading.
bool same_placement(const Placement& a, const Placement& b) {
  return a.x == b.x && a.y == b.y && std::abs(a.angle - b.angle) <= 1e-9 && a.mirror == b.mirror &&
         std::abs(a.magnification - b.magnification) <= 1e-12 * std::max(1.0, b.magnification);
}

// The types whose to_bytes() was seen to give the numbers the attributes give (checked on the
// first object of each type), and those for which it was not. Held for the life of the process.
struct TransTypes {
  std::vector<PyObject*> bytes;
  std::vector<PyObject*> attributes;
};

TransTypes& trans_types() {
  static TransTypes* types = new TransTypes;
  return *types;
}

// Decides per exact type, so a subclass is checked by itself. The first object of a type is read
// both ways, and the verdict then holds for all later objects of that type without another
// comparison.
bool reads_as_bytes(nb::handle trans) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(trans.ptr()));
  TransTypes& types = trans_types();
  for (PyObject* t : types.bytes)
    if (t == type) return true;
  for (PyObject* t : types.attributes)
    if (t == type) return false;
  bool agrees = false;
  PyObject* bytes = PyObject_CallMethodNoArgs(trans.ptr(), names().to_bytes);
  if (bytes == nullptr) {
    // No to_bytes (or one that fails): the attributes it is. An interruption is no such failure.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
  } else {
    nb::object held = nb::steal(bytes);
    Placement decoded;
    // The attributes are read only once the bytes have decoded. If reading them raises, nothing is
    // recorded and the next object of the type is checked afresh.
    agrees = decode_trans_bytes(held, decoded) && same_placement(decoded, read_placement_by_attributes(trans));
  }
  // The reference keeps the type alive, so its address cannot be reused by another type that would
  // then inherit this verdict.
  Py_INCREF(type);
  (agrees ? types.bytes : types.attributes).push_back(type);
  return agrees;
}

}  // namespace

Placement read_placement(nb::handle trans) {
  if (reads_as_bytes(trans)) {
    Placement p;
    // Decoding is checked again for each object, and a byte string of another form falls through
    // to the attributes. An error raised by to_bytes() itself is passed on here, unlike during the
    // first check.
    if (decode_trans_bytes(call(trans, names().to_bytes), p)) return p;
  }
  return read_placement_by_attributes(trans);
}

// ---- cell, instance, port ----------------------------------------------------------------------

nb::object Cell::name() const { return get(cell_, names().name); }

nb::object Cell::l2n(nb::handle port_types) const {
  nb::object method = get(cell_, names().l2n);
  PyObject* args[] = {port_types.ptr()};
  // The count of positional arguments is 0, so the single entry of `args` is matched to the one
  // name in the keyword tuple.
  return checked(PyObject_Vectorcall(method.ptr(), args, 0, names().port_types_kwnames));
}

nb::object Cell::instance_list() const {
  const Names& n = names();
  return call(get(get(cell_, n.insts), n.insts_list), n.copy);
}

nb::object Cell::instance(nb::handle name) const {
  nb::object insts = get(cell_, names().insts);
  return checked(PyObject_GetItem(insts.ptr(), name.ptr()));
}

nb::object Cell::port_symmetries() const {
  // Optional: a cell that declares none (most do) has no such attribute.
  return nb::getattr(cell_, "port_symmetries", nb::none());
}

nb::object Cell::port(nb::handle name) const {
  nb::object ports = get(cell_, names().ports);
  return checked(PyObject_GetItem(ports.ptr(), name.ptr()));
}

nb::object Cell::settings() const {
  PyObject* found = PyObject_GetAttr(cell_.ptr(), names().settings);
  if (found != nullptr) return nb::steal(found);
  // A cell of another layout library may have no settings: that is no error, only an absence.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  // The pending AttributeError must be cleared before None is returned, or it would surface in a
  // later, unrelated Python call.
  PyErr_Clear();
  return nb::none();
}

double Cell::to_um(nb::handle dbu) const {
  const Names& n = names();
  return real_value(call(get(cell_, n.kcl), n.to_um, dbu), "kcl.to_um(...)");
}

// `inst_` is a borrowed handle, as in the other wrappers: the caller keeps the object alive while
// the wrapper is in use.
nb::object Instance::property(nb::handle key) const { return call(inst_, names().property, key); }
nb::object Instance::name() const { return get(inst_, names().name); }
nb::object Instance::cell() const { return get(inst_, names().cell); }
nb::object Instance::dcplx_trans() const { return get(inst_, names().dcplx_trans); }
nb::object Instance::dbbox() const { return call(inst_, names().dbbox); }
nb::object Instance::port(nb::handle name) const { return checked(PyObject_GetItem(inst_.ptr(), name.ptr())); }

// Raises when the port has no cross_section, whereas cross_section_label treats that as an
// absence.
nb::object Port::width() const { return get(get(port_, names().cross_section), names().width); }
nb::object Port::dcplx_trans() const { return get(port_, names().dcplx_trans); }

namespace {

// object.name, or None when the object has no such attribute (any other error passes).
nb::object attribute_or_none(nb::handle object, const char* name) {
  PyObject* found = PyObject_GetAttrString(object.ptr(), name);
  if (found != nullptr) return nb::steal(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

}  // namespace

nb::object Port::cross_section_label(nb::handle owner) const {
  const nb::object cross_section = attribute_or_none(port_, "cross_section");
  if (!cross_section.is_none()) {
    nb::object name = attribute_or_none(cross_section, "name");
    // A missing name arrives as None and fails this test like any other value that is not text, so
    // the search goes on to the layer.
    if (PyUnicode_Check(name.ptr())) return name;
  }
  nb::object layer = attribute_or_none(port_, "layer");
  if (layer.is_none() && !cross_section.is_none()) layer = attribute_or_none(cross_section, "layer");
  if (layer.is_none()) return nb::none();
  // bool is a subclass of int in Python; without the second test True would be looked up as layer
  // index 1.
  if (PyLong_Check(layer.ptr()) && !PyBool_Check(layer.ptr())) {
    const nb::object kcl = attribute_or_none(owner, "kcl");
    const nb::object layout = kcl.is_none() ? nb::none() : attribute_or_none(kcl, "layout");
    // When the owner offers no kcl, layout or get_info, the index itself becomes the label, so 3
    // gives "3".
    if (!layout.is_none() && nb::hasattr(layout, "get_info")) return nb::str(layout.attr("get_info")(layer));
  }
  return nb::str(layer);
}

// ---- netlist -----------------------------------------------------------------------------------

nb::object top_circuit(nb::handle l2n) {
  const Names& n = names();
  return call(call(l2n, n.netlist), n.top_circuit);
}

nb::object Circuit::each_subcircuit() const { return call(circuit_, names().each_subcircuit); }
nb::object Circuit::each_net() const { return call(circuit_, names().each_net); }
nb::object Circuit::each_pin() const { return call(circuit_, names().each_pin); }

std::int64_t SubCircuit::id() const { return integer_value(call(subcircuit_, names().id), "a subcircuit's id()"); }
nb::object SubCircuit::name() const { return get(subcircuit_, names().name); }
nb::object SubCircuit::trans() const { return get(subcircuit_, names().trans); }
nb::object SubCircuit::circuit_ref() const { return call(subcircuit_, names().circuit_ref); }

std::int64_t Net::pin_count() const { return integer_value(call(net_, names().pin_count), "a net's pin_count()"); }
nb::object Net::each_pin() const { return call(net_, names().each_pin); }
nb::object Net::each_subcircuit_pin() const { return call(net_, names().each_subcircuit_pin); }

nb::object pin_of(nb::handle ref) { return call(ref, names().pin); }
std::int64_t pin_id_of(nb::handle ref) {
  return integer_value(call(ref, names().pin_id), "a pin reference's pin_id()");
}
nb::object subcircuit_of(nb::handle ref) { return call(ref, names().subcircuit); }

std::int64_t Pin::id() const { return integer_value(call(pin_, names().id), "a pin's id()"); }
// A pin's name is a method call, while the names of subcircuits and circuits are plain attributes;
// reading this one with get would return the bound method.
nb::object Pin::name() const { return call(pin_, names().name); }

nb::object circuit_name(nb::handle circuit) { return get(circuit, names().name); }

}  // namespace photonyx::host
