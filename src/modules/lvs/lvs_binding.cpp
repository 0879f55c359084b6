// photonyx.core.lvs: binds optical_lvs and nothing else.
#include <nanobind/nanobind.h>

#include <string>

#include "host/function.hpp"
#include "host/module_init.hpp"
#include "modules/lvs/bindings.hpp"
#include "modules/lvs/check.hpp"
#include "modules/lvs/check_step.hpp"
#include "modules/lvs/host_modules.hpp"

namespace nb = nanobind;
namespace host = photonyx::host;
namespace lvs = photonyx::lvs;

namespace {

// An empty tag type: it holds nothing and serves as the template argument of make_function, where
// the module of full_optical_lvs passes a tag of its own.
struct LvsModule {};

// The arguments of optical_lvs(cell, ref, rdb=None), as the call gave them.
struct OpticalLvsArguments {
  nb::object cell;
  // Held as given, whatever its type; reference_argument turns it into a path, and the TypeError
  // for a wrong type arises there.
  nb::object ref;
  nb::object rdb;
};

// Converts the reference before check_layout is called, so a bad ref raises while no report
// database exists and no layout has been extracted. The CheckOptions keep the defaults that
// full_optical_lvs changes when its extra checks are on.
nb::object optical_lvs(const OpticalLvsArguments& arguments) {
  const host::TextPath ref = lvs::reference_argument("optical_lvs", arguments.ref);
  return lvs::check_layout(arguments.cell, ref, arguments.rdb, lvs::CheckOptions{});
}

// Called from the module init, so the text is put together at load time. The list of categories
// comes from category_lines(true) rather than being typed here.
std::string documentation() {
  return "Optical layout-versus-schematic check of a layout cell against a reference netlist.\n"
         "\n"
         "Extracts which named instance of `cell` places which component and which instance ports its\n"
         "optical nets join (unnamed instances are dissolved into the nets they connect), reads the\n"
         "reference netlist file `ref` (YAML with `instances`, `nets` and optionally `ports`), compares the\n"
         "two without regard to order and writes every mismatch into a report database, below a report\n"
         "cell named after the cell, in these categories:\n"
         "\n" +
         lvs::category_lines(true) +
         "\n"
         "Instance items carry the instance's bounding box, connection items a marker polygon between the\n"
         "two ports, so that KLayout's marker browser shows each mismatch in place.\n"
         "\n"
         "Parameters:\n"
         "    cell: the layout cell under check; it is not changed.\n"
         "    ref: the path of the reference netlist file, a str or an os.PathLike such as pathlib.Path.\n"
         "    rdb: the report database to add the items to; None (or any value that tests false) creates a\n"
         "        new one named 'LVS Diff - ' followed by the cell's name.\n"
         "\n"
         "Returns the report database that holds the items: `rdb`, or the new one.\n"
         "\n"
         "Raises TypeError when `ref` is neither a text nor a path object that gives a text (before\n"
         "anything else is done), the error of opening `ref` (e.g. FileNotFoundError, after the layout was\n"
         "extracted), yaml.YAMLError for a file that is not YAML, and TypeError/KeyError/IndexError for a\n"
         "reference that is not a netlist.\n"
         "\n"
         "With PHOTONYX_LVS_PROFILE=1 in the environment, each call writes the time of each stage to\n"
         "standard error; with PHOTONYX_LVS_DUMP=<file> it writes the two records it compares (layout and\n"
         "reference) to that file as YAML (as JSON for a file named *.json).";
}

}  // namespace

PHOTONYX_MODULE(lvs, m) {
  // The layout library, its cell library and the YAML reader: loading fails when one is missing.
  lvs::load_host_modules();
  // Stands before the binding: should this throw, the init ends with no optical_lvs in the module.
  lvs::verify_steps();

  const lvs::CheckAnnotations types = lvs::check_annotations();

  using Arguments = OpticalLvsArguments;
  // Each row ties a parameter's name to the field that receives it, its annotation and its
  // default. A null nb::object() means no default, so cell and ref are required; nb::none() is a
  // real object, so a call without rdb gets None and the check creates a new database.
  const host::FunctionDescription<Arguments> description{
      "optical_lvs",
      "photonyx.core.lvs",
      documentation(),
      {
          {"cell", &Arguments::cell, types.cell, nb::object()},
          {"ref", &Arguments::ref, types.ref, nb::object()},
          {"rdb", &Arguments::rdb, types.rdb, nb::none()},
      },
      types.result,
      &optical_lvs,
  };
  m.attr("optical_lvs") = host::make_function<LvsModule>(m, description);
}
