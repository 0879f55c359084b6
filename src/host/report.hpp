// Typed access to a KLayout report database and to the geometry the optical check marks with.
//
// Categories are found by walking the database's top-level categories and comparing names:
// KLayout's category_by_path parses its argument as a "."-separated path of bare words or quoted
// strings, so a name with a blank, like every name the check uses, is never found unquoted.
//
//   host::ReportDatabase db = host::ReportDatabase::create(rdb_type, name);
//   nb::object category = db.category("Missing Connections");   // None when absent
//   if (category.is_none()) category = db.create_category("Missing Connections");
//   nb::object cell = db.cell_by_qname(cell_name);
//   host::add_value(db.create_item(cell, category), text);
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <utility>

namespace photonyx::host {

namespace nb = nanobind;

class ReportDatabase {
 public:
  explicit ReportDatabase(nb::object db) : db_(std::move(db)) {}
  // type(name): a new, empty database of the given report database type.
  static ReportDatabase create(nb::handle type, nb::handle name);

  const nb::object& object() const { return db_; }

  // The top-level category called `name`, or None.
  nb::object category(std::string_view name) const;
  nb::object create_category(std::string_view name) const;
  nb::object cell_by_qname(nb::handle name) const;  // the cell or None
  nb::object create_cell(nb::handle name) const;
  // create_item(cell, category). KLayout returns None instead of failing when either is absent;
  // that would only surface later, at the first value, so it is a ValueError here.
  nb::object create_item(nb::handle cell, nb::handle category) const;

  // What KLayout's marker browser shows of where a report came from. Each field is set only when
  // it is empty, so a database the caller filled keeps what it has; an empty value sets nothing.
  struct Origin {
    nb::object description;
    nb::object generator;
    nb::object top_cell_name;
    nb::object original_file;
  };
  void fill_in_origin(const Origin& origin) const;

 private:
  nb::object db_;
};

// item.add_value(value): a text (as storable_text makes it), a box or a polygon.
void add_value(nb::handle item, nb::handle value);

// A text as the report database can store it: KLayout keeps texts as UTF-8 and refuses a str that
// UTF-8 cannot encode (a lone surrogate) half-way through a report. Such code points are written as
// backslash escapes ("\ud800"), as Python's "backslashreplace" writes them; any other text, and any
// value that is no text, is given back as it is.
nb::object storable_text(nb::handle value);

// KLayout's edge, edge pair and polygon types (mw.kdb.DEdge, mw.kdb.DEdgePair, mw.kdb.DPolygon),
// looked up in `kdb` once.
class Geometry {
 public:
  explicit Geometry(nb::handle kdb)
      : edge_type_(kdb.attr("DEdge")), edge_pair_type_(kdb.attr("DEdgePair")), polygon_type_(kdb.attr("DPolygon")) {}

  // DEdge(0, half_width, 0, -half_width).transformed(trans): a line of the full width across the
  // x axis of `trans`, through its origin.
  nb::object cross_line(double half_width, nb::handle trans) const;
  // DPolygon([a.p1, a.p2, b.p2, b.p1]) of two cross-lines.
  nb::object span(nb::handle line_a, nb::handle line_b) const;
  // DEdge(x1, y1, x2, y2).
  nb::object edge(double x1, double y1, double x2, double y2) const;
  // DEdgePair(first, second): two edges shown as one marker, as KLayout's own checks show a pair.
  nb::object edge_pair(nb::handle first, nb::handle second) const;

 private:
  nb::object edge_type_;
  nb::object edge_pair_type_;
  nb::object polygon_type_;
};

}  // namespace photonyx::host
