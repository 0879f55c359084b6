// Cell selection: `_iter_cells(pdk, cell_names)`, shared by both batch-build modules.
//
// A selection records its two arguments and does nothing else until the first pair is requested.
// Then it reads `pdk.cells` once, takes its own shallow copy, lets go of the PDK, reads
// `cell_names` once and sorts the names in natural order (core/batch/natural_order.hpp: digit runs by
// value, stable for equal keys). Each request produces (name, factory) from the copy; a name the
// copy lacks raises KeyError(name) at its own request and finishes the selection.
//
//   it = _iter_cells(pdk, ["c10", "c2", "c1"])   # nothing read yet
//   next(it)                                     # ("c1", pdk.cells["c1"])
//
// Both modules bind the same C++ under a per-module class (see bind_iter_cells).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

namespace photonyx::host::batch {

namespace nb = nanobind;

class CellSelection {
 public:
  CellSelection(nb::object pdk, nb::object cell_names);

  // The next pair; throws nb::stop_iteration at the end. A finished selection stays finished.
  nb::tuple next();

 private:
  void start();

  nb::object pdk_;                 // until production begins
  nb::object cell_names_;          // until production begins
  nb::dict cells_;                 // the selection's own copy of pdk.cells
  std::vector<nb::object> order_;  // the names, in natural order
  std::size_t position_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

template <class Tag>
struct TaggedCellSelection : CellSelection {
  using CellSelection::CellSelection;
};

// Binds `_iter_cells` in `m`. The iterator class is private to the module (the tag keeps the two
// modules' classes apart in nanobind's shared type registry).
template <class Tag>
void bind_iter_cells(nb::module_& m) {
  using Selection = TaggedCellSelection<Tag>;
  if (!nb::type<Selection>().is_valid()) {
    nb::class_<Selection> cls(m, "_CellSelection");
    cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); }).def("__next__", [](Selection& s) {
      return s.next();
    });
    // The class stays registered for the life of the process without being a module name.
    cls.inc_ref();
    nb::delattr(m, "_CellSelection");
  }
  m.def(
      "_iter_cells",
      [](nb::object pdk, nb::object cell_names) { return Selection(std::move(pdk), std::move(cell_names)); },
      nb::arg("pdk").none(), nb::arg("cell_names").none(),
      "Pairs (cell name, cell factory) of `cell_names` in natural order of the names, produced lazily\n"
      "from a shallow copy of `pdk.cells` taken at the first request.");
}

}  // namespace photonyx::host::batch
