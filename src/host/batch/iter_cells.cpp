#include "host/batch/iter_cells.hpp"

#include <utility>

#include "core/batch/natural_order.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {

CellSelection::CellSelection(nb::object pdk, nb::object cell_names)
    : pdk_(std::move(pdk)), cell_names_(std::move(cell_names)) {}

void CellSelection::start() {
  nb::object cells = pdk_.attr("cells");
  if (cells.is_none()) {
    raise_error(PyExc_TypeError, "_iter_cells: the PDK has no cell mapping ('cells' is None)");
  }
  // dict(cells): the same keys and factory objects; later changes to the PDK are not seen.
  cells_ = nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(cells));
  pdk_.reset();

  std::vector<nb::object> names;
  std::vector<std::string> keys;
  for (nb::handle name : cell_names_) {
    if (!PyUnicode_Check(name.ptr())) {
      raise_error(PyExc_TypeError, "_iter_cells: cell names must be texts (str), not " + type_name_of(name));
    }
    names.push_back(nb::borrow(name));
    keys.push_back(utf8(name));
  }
  cell_names_.reset();

  order_.reserve(names.size());
  for (std::size_t i : photonyx::batch::natural_sort(keys)) order_.push_back(std::move(names[i]));
}

nb::tuple CellSelection::next() {
  if (finished_) throw nb::stop_iteration();
  try {
    if (!started_) {
      started_ = true;
      start();
    }
    if (position_ == order_.size()) throw nb::stop_iteration();
    const nb::object& name = order_[position_++];
    PyObject* factory = PyDict_GetItemWithError(cells_.ptr(), name.ptr());
    if (factory == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      raise_key_error(name);
    }
    return nb::make_tuple(name, nb::handle(factory));
  } catch (...) {
    // Whatever ends the walk, the end or an error, the selection produces nothing more and lets
    // go of what it held.
    finished_ = true;
    cells_.clear();
    order_.clear();
    pdk_.reset();
    cell_names_.reset();
    throw;
  }
}

}  // namespace photonyx::host::batch
