// Typed access to the layout library's objects as the optical check reads them: the cell, its
// instances and ports, and the KLayout netlist that the cell's extraction returns (circuit,
// subcircuit, net, pin and the references of a net to pins).
//
// Every operation is one attribute read or method call on the host object (two where a chain is
// named, e.g. cell.insts[name]), with the attribute names interned once, so that a loop over 10^5
// objects pays for nothing but the host's own work. Objects are used by duck typing; Python errors
// pass through unchanged. Texts come back as UTF-8 with lone surrogates kept (platform.hpp).
//
//   host::Cell cell(cell_object);
//   nb::object l2n = cell.l2n(port_types);                 // keep it referenced: it owns the netlist
//   host::Circuit circuit(host::top_circuit(l2n));
//   host::for_each(circuit.each_net(), [&](nb::handle net) { ... });
//   host::Placement p = host::read_placement(host::Instance(inst).dcplx_trans());
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <utility>

namespace photonyx::host {

namespace nb = nanobind;

// A transformation read as numbers: displacement (x, y), rotation angle in degrees, mirror flag
// and magnification, as KLayout's DCplxTrans presents them (disp.x, disp.y, angle, is_mirror(),
// mag). A DCplxTrans is read with one call, to_bytes(), for each type whose to_bytes() was seen to
// give those same numbers (checked on its first object); anything else by the five attributes.
struct Placement {
  double x = 0.0;
  double y = 0.0;
  double angle = 0.0;
  double magnification = 1.0;
  bool mirror = false;
};

Placement read_placement(nb::handle trans);

// Calls body(item) for each item that iterating `iterable` gives, in order.
template <class Body>
void for_each(nb::handle iterable, Body&& body) {
  nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object held = nb::steal(item);
    body(nb::handle(held));
  }
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
}

// The text `value` as UTF-8; a TypeError naming `what` when it is no text.
std::string text_value(nb::handle value, const char* what);
// A number as a double (float(value) for anything that is no float); the error names `what`.
double real_value(nb::handle value, const char* what);

class Cell {
 public:
  explicit Cell(nb::handle cell) : cell_(cell) {}
  nb::object name() const;                      // cell.name
  nb::object l2n(nb::handle port_types) const;  // cell.l2n(port_types=port_types)
  nb::object instance_list() const;             // cell.insts._insts.copy()
  nb::object instance(nb::handle name) const;   // cell.insts[name]
  nb::object port(nb::handle name) const;       // cell.ports[name]
  nb::object settings() const;                  // cell.settings, or None for a cell without them
  double to_um(nb::handle dbu) const;           // cell.kcl.to_um(dbu), as a real number
  nb::object port_symmetries() const;           // getattr(cell, "port_symmetries", None)

 private:
  nb::handle cell_;
};

class Instance {
 public:
  explicit Instance(nb::handle inst) : inst_(inst) {}
  nb::object property(nb::handle key) const;  // inst.property(key)
  nb::object name() const;                    // inst.name
  nb::object cell() const;                    // inst.cell
  nb::object dcplx_trans() const;             // inst.dcplx_trans
  nb::object dbbox() const;                   // inst.dbbox()
  nb::object port(nb::handle name) const;     // inst[name]

 private:
  nb::handle inst_;
};

class Port {
 public:
  explicit Port(nb::handle port) : port_(port) {}
  nb::object width() const;        // port.cross_section.width (database units)
  nb::object dcplx_trans() const;  // port.dcplx_trans
  // The port's cross-section as a report names it, or None when the port says nothing of it: the
  // text port.cross_section.name where the host names cross-sections, else the port's layer
  // (port.layer, or port.cross_section.layer): a layer index of `owner`'s layout shown as its
  // LayerInfo ("1/0", owner.kcl.layout.get_info(index)), any other layer value as str() shows it.
  nb::object cross_section_label(nb::handle owner) const;

 private:
  nb::handle port_;
};

// l2n.netlist().top_circuit(). The netlist owns the circuit: the caller keeps `l2n` referenced for
// as long as it uses the circuit, or KLayout destroys it under the caller's hands.
nb::object top_circuit(nb::handle l2n);

class Circuit {
 public:
  explicit Circuit(nb::handle circuit) : circuit_(circuit) {}
  nb::object each_subcircuit() const;
  nb::object each_net() const;
  nb::object each_pin() const;

 private:
  nb::handle circuit_;
};

class SubCircuit {
 public:
  explicit SubCircuit(nb::handle subcircuit) : subcircuit_(subcircuit) {}
  // The subcircuit's id within its circuit. KLayout hands out a new wrapper object on every
  // iteration, and two wrappers of one subcircuit do not compare equal: the id is what identifies it.
  std::int64_t id() const;
  nb::object name() const;         // sc.name
  nb::object trans() const;        // sc.trans
  nb::object circuit_ref() const;  // sc.circuit_ref()

 private:
  nb::handle subcircuit_;
};

class Net {
 public:
  explicit Net(nb::handle net) : net_(net) {}
  std::int64_t pin_count() const;          // the number of the circuit's own ports on the net
  nb::object each_pin() const;             // references to pins of the circuit's own ports
  nb::object each_subcircuit_pin() const;  // references to pins of subcircuits

 private:
  nb::handle net_;
};

// A reference of a net to a pin: ref.pin(), and for a subcircuit pin also ref.subcircuit().
// ref.pin_id() is the id of ref.pin() without making a wrapper for the pin.
nb::object pin_of(nb::handle ref);
std::int64_t pin_id_of(nb::handle ref);
nb::object subcircuit_of(nb::handle ref);

class Pin {
 public:
  explicit Pin(nb::handle pin) : pin_(pin) {}
  std::int64_t id() const;  // pin.id()
  nb::object name() const;  // pin.name()

 private:
  nb::handle pin_;
};

// The circuit's name: circuit.name.
nb::object circuit_name(nb::handle circuit);

}  // namespace photonyx::host
