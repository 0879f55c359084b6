// The check's table of report categories as Python sees it: CATEGORIES and its record type Category,
// bound into the module that runs the full check.
#pragma once

#include <nanobind/nanobind.h>

namespace photonyx::lvs {

// Binds Category and CATEGORIES (a tuple of one read-only Category per row, in report order) into `m`.
void bind_categories(nanobind::module_& m);

}  // namespace photonyx::lvs
