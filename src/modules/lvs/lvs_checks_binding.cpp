// photonyx.core.lvs_checks: binds full_optical_lvs, the check `photonyx lvs` runs, and the table of
// the categories it writes (CATEGORIES, with their record type Category).
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "core/common/errors.hpp"
#include "core/lvs/categories.hpp"
#include "core/lvs/settings_check.hpp"
#include "host/arguments.hpp"
#include "host/function.hpp"
#include "host/module_init.hpp"
#include "host/platform.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/bindings.hpp"
#include "modules/lvs/categories_binding.hpp"
#include "modules/lvs/check.hpp"
#include "modules/lvs/check_step.hpp"
#include "modules/lvs/host_modules.hpp"

namespace nb = nanobind;
namespace host = photonyx::host;
namespace lvs = photonyx::lvs;

namespace {

// Turns a Python call of full_optical_lvs into the options of the shared layout check, and
// publishes the function with its signature and help text. At module load a description table ties
// each parameter to a field of the argument struct, an annotation and a default. At a call the
// small helpers convert and check those fields, throwing errors that name the argument, before
// check_layout is handed the cell. The category selection is then built up in steps whose order
// matters, and check_layout does the work and returns the report database.
struct LvsChecksModule {};

// µm. The tolerance's one default: the signature shows it, and `photonyx lvs` and its help take
// it from there (a command that is not given --tolerance passes nothing).
constexpr double kDefaultTolerance = 0.01;

// The arguments of full_optical_lvs(cell, ref, rdb=None, tolerance=0.01, extra_checks=True,
// match="names", port_symmetries=None, rel_tol=1e-09, abs_tol=0.0, severity=None).
struct FullOpticalLvsArguments {
  // Kept as the caller's own object, like the fields below except extra_checks, so that the checks
  // in this file decide what is accepted and word the error for this function.
  nb::object cell;
  nb::object ref;
  nb::object rdb;
  nb::object tolerance;
  // The one field already converted when full_optical_lvs starts, so it needs no helper there.
  bool extra_checks = true;
  nb::object match;
  nb::object port_symmetries;
  nb::object rel_tol;
  nb::object abs_tol;
  nb::object severity;
};

// The comparison is exact: "Names" or "names " is refused, not folded to the nearest mode. A value
// that is not text fails in require_text, before either comparison.
lvs::CheckOptions::Match match_argument(nb::handle given) {
  const std::string match = host::require_text(given, "full_optical_lvs(): match must be 'names' or 'topology' (str)");
  if (match == "names") return lvs::CheckOptions::Match::Names;
  if (match == "topology") return lvs::CheckOptions::Match::Topology;
  // The repr keeps the quotes, so an empty text or a trailing blank stays visible in the message.
  throw photonyx::ValueError("full_optical_lvs(): match must be 'names' or 'topology', not " +
                             host::utf8(host::repr_of(given)));
}

// The tolerance as the checks take it. This is where it is checked, for every caller.
double tolerance_argument(nb::handle given) {
  // A number of micrometres, not a flag: True would pass for 1.
  const double tolerance = host::number(given, "full_optical_lvs(): tolerance must be a number of micrometres (float)");
  // Both tests are needed: NaN is not less than 0, so only isfinite stops it, and infinity would
  // otherwise pass as a very large tolerance. Zero is accepted, and then only ports on one point
  // count as near misses.
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    throw photonyx::ValueError(
        "full_optical_lvs(): tolerance must be a finite number of micrometres, at least 0, not " +
        host::utf8(host::repr_of(given)));
  }
  return tolerance;
}

// A tolerance of the settings comparison: a number, finite and at least 0.
double settings_tolerance_argument(nb::handle given, const char* name) {
  // The common start of both messages, for example "full_optical_lvs(): rel_tol", so that the
  // caller sees which of the two tolerances was refused.
  const std::string what = std::string("full_optical_lvs(): ") + name;
  // The joined text is a temporary that lives until the end of this full expression, so the
  // pointer from c_str() is valid for the whole call to number().
  const double tolerance = host::number(given, (what + " must be a number (float)").c_str());
  if (!std::isfinite(tolerance) || tolerance < 0.0) {
    throw photonyx::ValueError(what + " must be a finite number, at least 0, not " + host::utf8(host::repr_of(given)));
  }
  return tolerance;
}

// The level of each category: the table's defaults, then what `severity` sets (a mapping from
// category key to "error", "warning" or "ignore"; None sets nothing).
lvs::SeverityLevels severity_argument(nb::handle given) {
  lvs::SeverityLevels levels;
  if (given.is_none()) return levels;
  const char* what = "full_optical_lvs(): severity";
  // Anything with an items attribute counts as a mapping, not just a dict. A list or a plain text
  // has none and gets the TypeError here instead of an obscure failure in the loop.
  if (!nb::hasattr(given, "items")) {
    throw photonyx::TypeError(std::string(what) + " must be a mapping from category key to level, not " +
                              host::type_name_of(given));
  }
  for (nb::handle pair : given.attr("items")()) {
    const nb::object key = pair[0];
    const nb::object level = pair[1];
    // Both types are checked before the conversion to UTF-8 below. A level given as 1 instead of
    // "error" is thus a TypeError that shows the pair, while a text that is no valid level is left
    // to levels.set.
    if (!nb::isinstance<nb::str>(key) || !nb::isinstance<nb::str>(level)) {
      throw photonyx::TypeError(std::string(what) + " maps category keys (str) to levels (str), not " +
                                host::utf8(host::repr_of(key)) + " to " + host::utf8(host::repr_of(level)));
    }
    // Only ValueError is caught, to put the function and argument in front of the message; other
    // exceptions pass through unchanged. The levels are a local object, so a bad second pair
    // discards what the first one set.
    try {
      levels.set(host::utf8(key), host::utf8(level));
    } catch (const photonyx::ValueError& error) {
      throw photonyx::ValueError(std::string(what) + ": " + error.what());
    }
  }
  return levels;
}

// The arguments are checked in the order ref, tolerance, match, port_symmetries, rel_tol, abs_tol,
// severity, and the first bad one ends the call. Keep new checks above the call to check_layout,
// because the help text promises that these errors come before anything is read.
nb::object full_optical_lvs(const FullOpticalLvsArguments& arguments) {
  const host::TextPath ref = lvs::reference_argument("full_optical_lvs", arguments.ref);
  lvs::CheckOptions options;
  options.tolerance = tolerance_argument(arguments.tolerance);
  options.match = match_argument(arguments.match);
  // Set whatever extra_checks says, which is why the help text excepts declared port symmetries
  // from its promise that extra_checks=False gives exactly optical_lvs's report.
  options.use_port_symmetries = true;
  // The Python value is first copied into the core's own tree, and the declarations are read from
  // that into options.port_symmetries. The text in the middle names the argument.
  lvs::topology::read_declarations(host::to_tree(arguments.port_symmetries), "full_optical_lvs(): port_symmetries",
                                   options.port_symmetries);
  // A braced list is evaluated left to right, so rel_tol is reported before abs_tol when both are
  // bad. By the rule in the help text, the defaults 1e-09 and 0.0 make 10.0 equal to 10.000000005
  // (difference 5e-9, allowed about 1e-8) but not to 10.00000002. With abs_tol 0 a reference value
  // of 0 equals only an exact 0.
  options.settings_tolerance = {settings_tolerance_argument(arguments.rel_tol, "rel_tol"),
                                settings_tolerance_argument(arguments.abs_tol, "abs_tol")};
  // Read outside the branch below, so a bad severity raises even when extra_checks is False.
  const lvs::SeverityLevels levels = severity_argument(arguments.severity);
  if (arguments.extra_checks) {
    // This assignment replaces the whole selection, so it has to come before the single categories
    // are switched on or off; run later, it would undo them.
    options.categories = lvs::CategorySelection::added();
    options.diagnose_connections = true;
  }
  // Which instance stands for which is part of any report that pairs by structure.
  if (options.match == lvs::CheckOptions::Match::Topology) {
    // Independent of extra_checks: a report paired by structure gets this category even when the
    // added checks are off.
    options.categories.switch_on(lvs::CategoryId::RenamedInstances);
  }
  // Last of the changes to the selection, so that an ignored category stays off even when one of
  // the steps above switched it on.
  levels.switch_off_ignored(options.categories);
  return lvs::check_layout(arguments.cell, ref, arguments.rdb, options);
}

// Mapping[str, str] | None
nb::object severity_annotation() {
  // Subscripting with a two-element tuple is what Python itself does for Mapping[str, str].
  nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
  return host::union_of(mapping[nb::make_tuple(host::text_type(), host::text_type())], nb::none());
}

// The category names and lines come from the category table, so they follow it when it changes.
// The rest is written by hand: the limit of 10000 near misses repeats kNearMissLimit, and the two
// have to be changed together.
std::string documentation() {
  return "Optical LVS with every check: optical_lvs, then what it does not report.\n"
         "\n"
         "Runs the check of photonyx.core.lvs.optical_lvs(cell, ref, rdb) and writes its four categories\n"
         "(" +
         lvs::category_names(true) +
         ")\n"
         "exactly as it does. With `extra_checks` (the default) it adds, after them, these categories, each\n"
         "only when it holds items:\n"
         "\n" +
         lvs::category_lines(false) +
         "\n"
         "The diagnosis of two ports reads \"ports 0.003 µm apart, directions 180.0° apart, widths 0.5 and\n"
         "0.5 µm\": the distance between their reference points, the angle between their directions (180°\n"
         "when they face each other) and their widths. Every Missing Connection whose two ports exist in\n"
         "the layout gets it as a third value, after its marker; where unnamed instances lie between its\n"
         "two named ends, it follows their chains and measures the two chain ends that lie closest (\"after 2\n"
         "unnamed instances from 'arm_bot,o2', 'bend_2,o2' is 0.005 µm from 'cpl,o1', ...\"). An Unknown or\n"
         "Missing Connection with ERROR_NO_CONNECTION gets, after its own values, the cross-line of each\n"
         "port behind its other end that meets nothing and \"port 'arm_bot,o2' meets nothing\". Two ports\n"
         "of the cell joined to each other are one joint, which the reference's `ports` state by either\n"
         "entry or both. The joint checks cover every instance, named or not, and read the ports of each\n"
         "child cell once (cell.ports[name]), placing them by the instance's transformation; the search\n"
         "for near misses stops after 10000 items.\n"
         "\n"
         "Parameters:\n"
         "    cell: the layout cell under check; it is not changed.\n"
         "    ref: the path of the reference netlist file, a str or an os.PathLike such as pathlib.Path.\n"
         "    rdb: the report database to add the items to; None (or any value that tests false) creates a\n"
         "        new one named 'LVS Diff - ' followed by the cell's name.\n"
         "    tolerance: micrometres (a finite number, at least 0) within which ports that are not joined\n"
         "        count as near misses; ports on one point count whatever the tolerance.\n"
         "    extra_checks: False gives exactly optical_lvs's report (unless port symmetries are declared, or\n"
         "        match is 'topology').\n"
         "    match: 'names' pairs layout and reference instances by name; 'topology' pairs them by the\n"
         "        circuit's structure (component, and which ports join which, anchored by the cell's ports),\n"
         "        compares the layout under the reference's names and lists each pair whose names differ in\n"
         "        the informational category Renamed Instances.\n"
         "    port_symmetries: {component: [[port, ...], ...]}: permutations of a component's ports that\n"
         "        leave it unchanged (for its ports in their order, the port each one becomes), added to\n"
         "        the reference netlist's top-level `port_symmetries` and each child cell's own\n"
         "        `port_symmetries` attribute. An instance wired as the reference under one of them is equal.\n"
         "    rel_tol, abs_tol: within which a number the reference's `settings` give equals the layout\n"
         "        cell's setting: |a - b| <= max(rel_tol * max(|a|, |b|), abs_tol), abs_tol in the setting's own\n"
         "        unit; a setting given as {value: V, tol: T} uses T instead of abs_tol.\n"
         "\n"
         "Returns the report database that holds the items: `rdb`, or the new one.\n"
         "\n"
         "Raises what optical_lvs raises, and, before anything is read, TypeError for a `tolerance` that is\n"
         "no number and ValueError for one that is negative or not finite, or for a `match` that is neither\n"
         "'names' nor 'topology'; ValueError for a port symmetry that is no permutation of the\n"
         "component's ports; TypeError when the reference's\n"
         "`ports` is neither a sequence of {port: partner} entries nor a mapping (nothing is written then).\n"
         "The same, before anything is read, for `rel_tol` and `abs_tol`, and for a `severity` that is no\n"
         "mapping of texts (TypeError) or names a key or level that is none (ValueError, listing the valid\n"
         "ones); TypeError or ValueError naming the instance when a reference's `settings` is no mapping\n"
         "or gives a `tol` that is no finite number at least 0.\n"
         "PHOTONYX_LVS_PROFILE and PHOTONYX_LVS_DUMP work as for optical_lvs.";
}

}  // namespace

// The host modules are imported first, so a missing one fails the load before the function is
// published.
PHOTONYX_MODULE(lvs_checks, m) {
  lvs::load_host_modules();
  lvs::verify_steps();

  const lvs::CheckAnnotations types = lvs::check_annotations();

  using Arguments = FullOpticalLvsArguments;
  // Each row gives the name, the field that receives the value, the annotation and the default. An
  // empty nb::object() means no default, so cell and ref are required, whereas nb::none() is a
  // real default of None. The defaults of rel_tol and abs_tol are read from a fresh
  // SettingTolerance, so the signature cannot drift from the core's values.
  const host::FunctionDescription<Arguments> description{
      "full_optical_lvs",
      "photonyx.core.lvs_checks",
      documentation(),
      {
          {"cell", &Arguments::cell, types.cell, nb::object()},
          {"ref", &Arguments::ref, types.ref, nb::object()},
          {"rdb", &Arguments::rdb, types.rdb, nb::none()},
          {"tolerance", &Arguments::tolerance, host::float_type(), nb::float_(kDefaultTolerance)},
          {"extra_checks", &Arguments::extra_checks, host::bool_type(), nb::bool_(true)},
          {"match", &Arguments::match, host::text_type(), nb::str("names")},
          {"port_symmetries", &Arguments::port_symmetries, host::union_of(host::dict_type(), nb::none()), nb::none()},
          {"rel_tol", &Arguments::rel_tol, host::float_type(), nb::float_(lvs::SettingTolerance{}.relative)},
          {"abs_tol", &Arguments::abs_tol, host::float_type(), nb::float_(lvs::SettingTolerance{}.absolute)},
          {"severity", &Arguments::severity, severity_annotation(), nb::none()},
      },
      types.result,
      &full_optical_lvs,
  };
  // The empty struct holds no data; as a template argument it only sets this instantiation of
  // make_function apart from those made with other types.
  m.attr("full_optical_lvs") = host::make_function<LvsChecksModule>(m, description);
  lvs::bind_categories(m);
}
