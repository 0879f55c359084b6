// photonyx.core.lvs_checks: binds full_optical_lvs, the check `photonyx lvs` runs, and nothing else.
#include <nanobind/nanobind.h>

#include "host/function.hpp"
#include "host/module_init.hpp"
#include "modules/lvs/optical_lvs.hpp"

namespace nb = nanobind;
namespace host = photonyx::host;
namespace lvs = photonyx::lvs;

namespace {

// An empty tag: no object of it is made here, it only serves as the template argument of
// make_function, so this module's instantiation is a different one from that of any other tag
// type.
struct LvsChecksModule {};

// Handed to the function description below as its documentation text. The adjacent literals join
// into one string, so each line of the text needs its own \n. It holds µ and °, which Python
// expects as UTF-8. The defaults are set in the argument table and not here, so a change to
// extra_checks there has to be repeated in this wording.
constexpr const char* kDoc =
    "Optical LVS with every check: optical_lvs, then what it does not report.\n"
    "\n"
    "Runs the check of photonyx.core.lvs.optical_lvs(cell, ref, rdb) and writes its four categories\n"
    "('Unknown Instances', 'Missing Instances', 'Missing Connections', 'Unknown Connections') exactly\n"
    "as it does. With `extra_checks` (the default) it adds, after them, these categories, each only\n"
    "when it holds items:\n"
    "\n"
    "    'Component Mismatches'  an instance both sides hold whose `component` differs (another name or\n"
    "        a value of another kind): its bounding box and \"Instance 'arm_top' is a\n"
    "        'straight_length40' in the layout but a 'mmi2x2' in the reference netlist\". A reference\n"
    "        instance without `component` (or with `component: null`) states nothing.\n"
    "    'Port Mismatches'  only when the reference has `ports`: each cell port on another partner,\n"
    "        only in the layout or only in the reference, e.g. \"Port 'o1' connects to 'split,o1' in the\n"
    "        layout but to 'split,o2' in the reference netlist\", with the port's cross-line where the\n"
    "        cell has the port.\n"
    "    'Width Mismatches'  ports the extraction joined whose widths differ: \"Width Mismatch between\n"
    "        'a,o2' and 'b,o1'\", the diagnosis below and both ports' cross-lines (an edge pair).\n"
    "    'Near Misses'  ports of two instances that no net joins but that lie within `tolerance` µm of\n"
    "        each other, or meet at one point without facing each other: \"Near Miss between 'a,o2'\n"
    "        and 'b,o1'\", the diagnosis and the edge pair (at most 10000 items).\n"
    "\n"
    "The diagnosis of two ports reads \"ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and\n"
    "0.5 µm\": the distance between their reference points, the angle between their directions (180°\n"
    "when they face each other) and their widths. Every Missing Connection whose two ports exist in the layout gets it "
    "as a third value,\n"
    "after its marker. The joint checks cover every instance, named or not, and read the ports of each\n"
    "child cell once (cell.ports[name]), placing them by the instance's transformation.\n"
    "\n"
    "Parameters:\n"
    "    cell: the layout cell under check; it is not changed.\n"
    "    ref: the path of the reference netlist file, a str or an os.PathLike such as pathlib.Path.\n"
    "    rdb: the report database to add the items to; None (or any value that tests false) creates a\n"
    "        new one named 'LVS Diff - ' followed by the cell's name.\n"
    "    tolerance: micrometres (a finite number, at least 0) within which ports that are not joined\n"
    "        count as near misses; ports on one point count whatever the tolerance.\n"
    "    extra_checks: False gives exactly optical_lvs's report.\n"
    "\n"
    "Returns the report database that holds the items: `rdb`, or the new one.\n"
    "\n"
    "Raises what optical_lvs raises, and, before anything is read, TypeError for a `tolerance` that is\n"
    "no number and ValueError for one that is negative or not finite; TypeError when the reference's\n"
    "`ports` is neither a sequence of {port: partner} entries nor a mapping (nothing is written then).\n"
    "PHOTONYX_LVS_PROFILE and PHOTONYX_LVS_DUMP work as for optical_lvs.";

}  // namespace

// Runs when Python imports the module. The host modules are loaded before anything else, then the
// annotations are collected, the description is built from them, and the finished function is
// attached last.
PHOTONYX_MODULE(lvs_checks, m) {
  lvs::load_host_modules();

  const lvs::CheckAnnotations types = lvs::check_annotations();
  // Python owns its built-in type objects, so borrow takes a reference of its own, which the
  // nb::object later gives back; steal would give back one that was never taken. The cast holds
  // because a PyTypeObject begins with the PyObject header.
  auto builtin = [](PyTypeObject* type) { return nb::borrow(reinterpret_cast<PyObject*>(type)); };

  using Arguments = lvs::FullOpticalLvsArguments;
  // Each row gives an argument's name, the member of Arguments that receives it, its annotation
  // and its default. An empty nb::object() is a null handle, which marks cell and ref as having no
  // default, while nb::none() is a real default of None for rdb. With tolerance at 0.01, unjoined
  // ports 0.003 µm apart count as a near miss and ports 0.02 µm apart do not. The function pointer
  // needs its lvs:: prefix, since the plain name here means this variable.
  const host::FunctionDescription<Arguments> full_optical_lvs{
      "full_optical_lvs",
      "photonyx.core.lvs_checks",
      kDoc,
      {
          {"cell", &Arguments::cell, types.cell, nb::object()},
          {"ref", &Arguments::ref, types.ref, nb::object()},
          {"rdb", &Arguments::rdb, types.rdb, nb::none()},
          {"tolerance", &Arguments::tolerance, builtin(&PyFloat_Type), nb::float_(0.01)},
          {"extra_checks", &Arguments::extra_checks, builtin(&PyBool_Type), nb::bool_(true)},
      },
      types.result,
      &lvs::full_optical_lvs,
  };
  // Callers import the function by this attribute, while the description carries a name of its
  // own, so the two strings must stay equal.
  m.attr("full_optical_lvs") = host::make_function<LvsChecksModule>(m, full_optical_lvs);
}
