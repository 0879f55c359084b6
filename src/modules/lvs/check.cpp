// check_layout: the order of the check's stages and what each hands to the next.
#include "modules/lvs/check.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/layout.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/check_step.hpp"
#include "modules/lvs/connection_notes.hpp"
#include "modules/lvs/extraction.hpp"
#include "modules/lvs/host_modules.hpp"
#include "modules/lvs/profile.hpp"
#include "modules/lvs/reference.hpp"
#include "modules/lvs/report.hpp"

namespace photonyx::lvs {
namespace {

// PHOTONYX_LVS_DUMP: the records as YAML, for a user who wants to see what was compared; as JSON
// for a file named *.json, which a program reads back (YAML's emitter takes about 25 s for a record
// of 10^5 instances, json.dumps a fraction of a second).
void dump_records(const Value& layout, const Value* reference, Profile& profile) {
  const char* path = std::getenv("PHOTONYX_LVS_DUMP");
  if (path == nullptr || *path == '\0') return;
  const HostModules& modules = host_modules();
  nb::dict records;
  records["layout"] = host::to_python(layout);
  if (reference != nullptr) records["reference"] = host::to_python(*reference);
  const bool as_json = std::string_view(path).ends_with(".json");
  nb::object stream = modules.open(host::path_text(path), "w", nb::arg("encoding") = "utf-8");
  host::with_context(stream, [&](nb::handle file) {
    if (as_json) {
      host::write_text(file, host::json_text(records));
    } else {
      modules.yaml_dump(records, file, nb::arg("sort_keys") = false, nb::arg("allow_unicode") = true);
    }
  });
  profile.lap("dump");
}

bool any_reads_joints(const std::vector<const CheckStep*>& steps) {
  for (const CheckStep* step : steps) {
    if (step->reads_joints()) return true;
  }
  return false;
}

bool any_reads_settings(const std::vector<const CheckStep*>& steps) {
  for (const CheckStep* step : steps) {
    if (step->reads_settings()) return true;
  }
  return false;
}

}  // namespace

nb::object check_layout(nb::handle cell, const host::TextPath& ref, nb::handle given_rdb, const CheckOptions& options) {
  Profile profile;
  const std::vector<const CheckStep*> steps = selected_steps(options.categories);

  // 1. The report database: the given one, filled in place, or a new one.
  nb::object db;
  if (host::truth(given_rdb)) {
    db = nb::borrow(given_rdb);
  } else {
    nb::object type = host_modules().maskwright.attr("lyk").attr("rdb").attr("ReportDatabase");
    db = type(host::concat_text({nb::str("LVS Diff - "), host::Cell(cell).name()}));
  }
  const host::ReportDatabase rdb(db);

  // 2.-4. Layout record, then reference record (the file is opened only now), then the comparison.
  // The diagnosis of connections follows the layout's chains: it reads the joints too.
  const LayoutExtraction layout =
      extract_layout(cell, any_reads_joints(steps) || options.diagnose_connections, profile, any_reads_settings(steps));
  dump_records(layout.record, nullptr, profile);
  const Value ref_netlist = load_ref_netlist(ref, profile);
  dump_records(layout.record, &ref_netlist, profile);
  const DiffResult diff = compare_records(ref_netlist, layout.record);
  profile.lap("compare");

  // 5. Everything else the report holds is found before anything is written: a reference whose
  // ports cannot be read fails the check without half a report.
  CheckInputs inputs(cell, layout, ref_netlist, diff, options);
  std::vector<std::pair<const CheckStep*, std::unique_ptr<Findings>>> found;
  found.reserve(steps.size());
  for (const CheckStep* step : steps) {
    found.emplace_back(step, step->find(inputs));
    profile.lap(step->stage());
  }

  // The notes on connections follow the layout's chains: read before the report holds anything,
  // since reading the child cells' ports may fail.
  std::optional<LayoutConnectionNotes> notes;
  if (options.diagnose_connections) {
    inputs.chains();
    notes.emplace(inputs);
    profile.lap("joints");
  }

  // 6. The report, with where it came from for the marker browser.
  nb::object cell_name = host::Cell(cell).name();
  rdb.fill_in_origin({host::concat_text({nb::str("Optical LVS of cell "), host::repr_of(cell_name),
                                         nb::str(" against the reference netlist "), ref.text()}),
                      nb::str("photonyx optical_lvs"), cell_name, nb::object()});
  ReportWriter writer(rdb, cell, layout.instances);
  writer.write_mismatches(diff, ref_netlist, layout.record, options.diagnose_connections, notes ? &*notes : nullptr);
  for (const auto& [step, findings] : found) {
    if (findings->item_count() == 0) continue;
    findings->write(writer, writer.category(step->category()));
  }
  profile.lap("report");
  profile.write_to_stderr();
  return db;
}

}  // namespace photonyx::lvs
