/*
 * Forwards report and geometry calls to the Python objects held by the wrappers, so errors those
 * raise pass straight to the caller. Values and origin fields go through storable_text before they
 * reach the database, while names are handed over unchanged. Items need a cell and a category that
 * were found or created first.
 */
#include "host/report.hpp"

#include "host/layout.hpp"
#include "host/platform.hpp"

namespace photonyx::host {
namespace {

bool is_empty_text(nb::handle value) {
  return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0);
}

void fill_in(nb::handle db, const char* field, const nb::object& value) {
  // The validity test must come first, since is_empty_text would dereference a null pointer.
  if (!value.is_valid() || is_empty_text(value)) return;
  if (is_empty_text(db.attr(field))) db.attr(field) = storable_text(value);
}

}  // namespace

ReportDatabase ReportDatabase::create(nb::handle type, nb::handle name) { return ReportDatabase(type(name)); }

nb::object ReportDatabase::category(std::string_view name) const {
  nb::object found = nb::none();
  for_each(db_.attr("each_category")(), [&](nb::handle category) {
    // The walk goes on after a match, but testing found first skips the remaining names, so the
    // first of two equal names wins.
    if (found.is_none() && utf8(category.attr("name")()) == name) found = nb::borrow(category);
  });
  return found;
}

nb::object ReportDatabase::create_category(std::string_view name) const {
  return db_.attr("create_category")(make_text(name));
}

nb::object ReportDatabase::cell_by_qname(nb::handle name) const { return db_.attr("cell_by_qname")(name); }

nb::object ReportDatabase::create_cell(nb::handle name) const { return db_.attr("create_cell")(name); }

nb::object ReportDatabase::create_item(nb::handle cell, nb::handle category) const {
  nb::object item = db_.attr("create_item")(cell, category);
  if (item.is_none()) {
    raise_error(PyExc_ValueError, "the report database made no item (cell " + utf8(repr_of(cell)) + ", category " +
                                      utf8(repr_of(category)) + ")");
  }
  return item;
}

void ReportDatabase::fill_in_origin(const Origin& origin) const {
  fill_in(db_, "description", origin.description);
  fill_in(db_, "generator", origin.generator);
  fill_in(db_, "top_cell_name", origin.top_cell_name);
  fill_in(db_, "original_file", origin.original_file);
}

nb::object storable_text(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
  if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) != nullptr) return nb::borrow(value);
  // Only a lone surrogate makes a str that UTF-8 cannot encode: a "\ud800" escape in the YAML, or
  // a file name that is no UTF-8 (os.fsdecode gives '\udcff' for the byte FF).
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // The encoder below must not run with an error pending.
  PyErr_Clear();
  nb::object escaped = nb::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "backslashreplace"));
  if (!escaped.is_valid()) throw nb::python_error();
  nb::object text = nb::steal(PyUnicode_FromEncodedObject(escaped.ptr(), "utf-8", "strict"));
  if (!text.is_valid()) throw nb::python_error();
  return text;
}

void add_value(nb::handle item, nb::handle value) { item.attr("add_value")(storable_text(value)); }

nb::object Geometry::cross_line(double half_width, nb::handle trans) const {
  // A half_width of 0.25 gives an edge from (0, 0.25) to (0, -0.25), 0.5 long, before trans places
  // it.
  nb::object edge = edge_type_(0.0, half_width, 0.0, -half_width);
  return edge.attr("transformed")(trans);
}

nb::object Geometry::edge(double x1, double y1, double x2, double y2) const { return edge_type_(x1, y1, x2, y2); }

nb::object Geometry::edge_pair(nb::handle first, nb::handle second) const { return edge_pair_type_(first, second); }

nb::object Geometry::span(nb::handle line_a, nb::handle line_b) const {
  // The second line is taken backwards so that the points follow the outline. Cross-lines at x = 0
  // and x = 10 with half width 0.25 give (0, 0.25), (0, -0.25), (10, -0.25), (10, 0.25), a
  // rectangle; p1 before p2 would make the sides cross.
  nb::list points;
  points.append(line_a.attr("p1"));
  points.append(line_a.attr("p2"));
  points.append(line_b.attr("p2"));
  points.append(line_b.attr("p1"));
  return polygon_type_(points);
}

}  // namespace photonyx::host
