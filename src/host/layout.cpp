#include "host/layout.hpp"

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
  PyObject* port_types_kwnames;  // the tuple ("port_types",)
  PyObject* property;
  PyObject* subcircuit;
  PyObject* to_um;
  PyObject* top_circuit;
  PyObject* trans;
  PyObject* width;
  PyObject* x;
  PyObject* y;
};

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw nb::python_error();
  return s;
}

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
    made->pin_id = intern("pin_id");
    made->ports = intern("ports");
    made->port_types_kwnames = PyTuple_Pack(1, intern("port_types"));
    if (made->port_types_kwnames == nullptr) throw nb::python_error();
    made->property = intern("property");
    made->subcircuit = intern("subcircuit");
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

nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

nb::object get(nb::handle object, PyObject* name) { return checked(PyObject_GetAttr(object.ptr(), name)); }

nb::object call(nb::handle object, PyObject* name) { return checked(PyObject_CallMethodNoArgs(object.ptr(), name)); }

nb::object call(nb::handle object, PyObject* name, nb::handle argument) {
  return checked(PyObject_CallMethodOneArg(object.ptr(), name, argument.ptr()));
}

std::int64_t integer_value(nb::handle value, const char* what) {
  if (!PyLong_Check(value.ptr())) {
    raise_error(PyExc_TypeError, std::string(what) + " must be an int, not " + type_name_of(value));
  }
  const long long n = PyLong_AsLongLong(value.ptr());
  if (n == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::string text_value(nb::handle value, const char* what) { return require_text(value, what); }

double real_value(nb::handle value, const char* what) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double r = PyFloat_AsDouble(value.ptr());
  if (r == -1.0 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_error(PyExc_TypeError, std::string(what) + " must be a number, not " + type_name_of(value));
  }
  return r;
}

Placement read_placement(nb::handle trans) {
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

// ---- cell, instance, port ----------------------------------------------------------------------

nb::object Cell::name() const { return get(cell_, names().name); }

nb::object Cell::l2n(nb::handle port_types) const {
  nb::object method = get(cell_, names().l2n);
  PyObject* args[] = {port_types.ptr()};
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

nb::object Cell::port(nb::handle name) const {
  nb::object ports = get(cell_, names().ports);
  return checked(PyObject_GetItem(ports.ptr(), name.ptr()));
}

double Cell::to_um(nb::handle dbu) const {
  const Names& n = names();
  return real_value(call(get(cell_, n.kcl), n.to_um, dbu), "kcl.to_um(...)");
}

nb::object Instance::property(nb::handle key) const { return call(inst_, names().property, key); }
nb::object Instance::name() const { return get(inst_, names().name); }
nb::object Instance::cell() const { return get(inst_, names().cell); }
nb::object Instance::dcplx_trans() const { return get(inst_, names().dcplx_trans); }
nb::object Instance::dbbox() const { return call(inst_, names().dbbox); }
nb::object Instance::port(nb::handle name) const { return checked(PyObject_GetItem(inst_.ptr(), name.ptr())); }

nb::object Port::width() const { return get(get(port_, names().cross_section), names().width); }
nb::object Port::dcplx_trans() const { return get(port_, names().dcplx_trans); }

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
nb::object Pin::name() const { return call(pin_, names().name); }

nb::object circuit_name(nb::handle circuit) { return get(circuit, names().name); }

}  // namespace photonyx::host
