// The report categories of the optical LVS check (core/lvs/categories.hpp) for the host's Python
// side, bound into photonyx.core.lvs_checks: CATEGORIES, a tuple of read-only Category records in
// report order, and their type. The command's table and exit status, the pictures' colours and the
// docs' checks read them; nothing else names a category.
#include "modules/lvs/categories_binding.hpp"

#include <nanobind/nanobind.h>

#include <cstdio>
#include <string>

#include "core/lvs/categories.hpp"
#include "host/platform.hpp"

namespace nb = nanobind;
namespace host = photonyx::host;
namespace lvs = photonyx::lvs;

namespace {

// One row of the table; the table itself lives for the life of the process.
struct CategoryRecord {
  const lvs::Category* row;
};

constexpr const char* kCategoriesDoc =
    "CATEGORIES holds one read-only Category per category that optical_lvs or full_optical_lvs writes:\n"
    "its `name` (the report's text), `key` (a stable snake-case name for settings), `order` (its\n"
    "position here and in the report), `description` (what an item of it stands for), `colour`\n"
    "(0xRRGGBB, for pictures of the report), `in_optical_lvs` (one of the four categories optical_lvs\n"
    "always writes), `informational` (its items are shown but do not fail the check) and `severity`\n"
    "(its default level: 'error', or 'warning' for an informational one).";

constexpr const char* kCategoryDoc =
    "A report category of the optical LVS check: one row of the check's table of categories.\n"
    "\n";

std::string repr_of(const lvs::Category& c) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "0x%06X", static_cast<unsigned>(c.colour));
  auto text = [](std::string_view t) { return host::utf8(host::repr_of(host::make_text(t))); };
  return "Category(name=" + text(c.name) + ", key=" + text(c.key) + ", order=" + std::to_string(c.order()) +
         ", colour=" + colour + ", in_optical_lvs=" + (c.in_optical_lvs ? "True" : "False") +
         ", informational=" + (c.informational ? "True" : "False") +
         ", severity=" + text(severity_name(default_severity(c))) + ")";
}

}  // namespace

namespace photonyx::lvs {

void bind_categories(nb::module_& m) {
  static const std::string doc = std::string(kCategoryDoc) + kCategoriesDoc;
  nb::class_<CategoryRecord>(m, "Category", doc.c_str())
      .def_prop_ro(
          "name", [](const CategoryRecord& r) { return host::make_text(r.row->name); }, "The report's text of it.")
      .def_prop_ro(
          "key", [](const CategoryRecord& r) { return host::make_text(r.row->key); },
          "A stable snake-case name, for settings.")
      .def_prop_ro(
          "order", [](const CategoryRecord& r) { return r.row->order(); },
          "Its position in CATEGORIES and in the report.")
      .def_prop_ro(
          "description", [](const CategoryRecord& r) { return host::make_text(r.row->description); },
          "What an item of it stands for.")
      .def_prop_ro(
          "colour", [](const CategoryRecord& r) { return r.row->colour; }, "0xRRGGBB, for pictures of the report.")
      .def_prop_ro(
          "in_optical_lvs", [](const CategoryRecord& r) { return r.row->in_optical_lvs; },
          "One of the four categories optical_lvs always writes.")
      .def_prop_ro(
          "informational", [](const CategoryRecord& r) { return r.row->informational; },
          "Its items are shown but do not fail the check.")
      .def_prop_ro(
          "severity", [](const CategoryRecord& r) { return host::make_text(severity_name(default_severity(*r.row))); },
          "Its level unless a run sets another: 'error' (its items fail the check) or 'warning'.")
      .def("__repr__", [](const CategoryRecord& r) { return host::make_text(repr_of(*r.row)); });

  nb::list records;
  for (const lvs::Category& c : lvs::categories()) records.append(nb::cast(CategoryRecord{&c}));
  m.attr("CATEGORIES") = nb::tuple(records);
}

}  // namespace photonyx::lvs
