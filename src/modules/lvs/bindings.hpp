// What the bindings of optical_lvs (lvs_binding.cpp) and full_optical_lvs (lvs_checks_binding.cpp)
// share: the annotations of their common parameters, the check of `ref`, and their docstrings'
// lists of categories, taken from the table (core/lvs/categories.hpp).
//
//   const CheckAnnotations types = check_annotations();   // after load_host_modules()
//   const host::TextPath ref = reference_argument("optical_lvs", arguments.ref);
//   doc += category_names(true);    // 'Unknown Instances', 'Missing Instances', ... and '...'
//   doc += category_lines(false);   // one indented line (or more) per added category
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "host/arguments.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

// `cell` as the layout library's KCell, `ref` as str | os.PathLike[str], `rdb` as
// ReportDatabase | None, and the result, the layout library's ReportDatabase.
struct CheckAnnotations {
  nb::object cell;
  nb::object ref;
  nb::object rdb;
  nb::object result;
};
CheckAnnotations check_annotations();

// The reference netlist's path, checked before anything else, so that nothing is created and the
// cell is not read for a call that cannot run: TypeError "<function>(): ref must be the path of
// the reference netlist file, a text (str) or an os.PathLike, not <type>", ValueError "embedded
// null byte" (host::text_path).
host::TextPath reference_argument(const char* function, nb::handle given);

// The names of the base categories (`in_optical_lvs`) or of the added ones, quoted, in report
// order: "'A', 'B' and 'C'".
std::string category_names(bool in_optical_lvs);
// One entry per category of that kind, "    'Name'  description.", wrapped at 100 columns with
// the lines after the first indented further.
std::string category_lines(bool in_optical_lvs);

}  // namespace photonyx::lvs
