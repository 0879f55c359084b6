// check_layout: the order of the check's stages and what each hands to the next.
#include "modules/lvs/check.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Every declaration of port symmetries that applies: the caller's, the reference's top-level
// `port_symmetries`, and each placed component's own attribute; validated against the ports the
// layout's child cells have, before anything is compared.
topology::PortSymmetries port_symmetries(const host::Cell& cell, const LayoutExtraction& layout, const Value& reference,
                                         const CheckOptions& options) {
  topology::Declarations declared = options.port_symmetries;
  if (const Value* in_reference = reference.as_mapping().find("port_symmetries")) {
    topology::read_declarations(*in_reference, "the reference netlist's 'port_symmetries'", declared);
  }
  // One instance per component is asked for its cell: the component's declaration is the cell's.
  const Value* instances = layout.record.as_mapping().find("instances");
  std::unordered_map<std::string, const std::string*> first_of;
  if (instances != nullptr && instances->is_mapping()) {
    for (const auto& e : instances->as_mapping()) {
      const Value* component = e.value.as_mapping().find("component");
      if (component != nullptr && component->is_text()) first_of.try_emplace(component->as_text(), &e.key.as_text());
    }
  }
  std::vector<std::pair<std::string, const std::string*>> order(first_of.begin(), first_of.end());
  std::sort(order.begin(), order.end());
  for (const auto& [component, name] : order) {
    const nb::object child = host::Instance(layout.instances.find(cell, *name)).cell();
    const nb::object attribute = host::Cell(child).port_symmetries();
    if (attribute.is_none()) continue;
    Mapping one;
    one.insert_or_assign(Value::text(component), host::to_tree(attribute));
    topology::read_declarations(Value::mapping(std::move(one)), "the port_symmetries of cell '" + component + "'",
                                declared);
  }
  return topology::resolve_symmetries(declared, layout.component_ports);
}

// The layout record under the reference's names (--match topology), and its symmetric instances'
// ports under the reference's port names.
void match_layout(const host::Cell& cell, LayoutExtraction& layout, const Value& reference, const CheckOptions& options,
                  Profile& profile) {
  const topology::PortSymmetries symmetries =
      options.use_port_symmetries ? port_symmetries(cell, layout, reference, options) : topology::PortSymmetries();
  if (options.match == CheckOptions::Match::Topology) {
    topology::Limits limits = options.topology_limits;
    // PHOTONYX_LVS_TOPOLOGY_CHOICES: the search's limit of choices, to see where a circuit needs them.
    if (const char* choices = std::getenv("PHOTONYX_LVS_TOPOLOGY_CHOICES"); choices != nullptr && *choices != '\0') {
      limits.max_choices = static_cast<std::size_t>(std::strtoull(choices, nullptr, 10));
    }
    topology::RecordPairing pairing = topology::pair_records(reference, layout.record, symmetries, limits);
    topology::rename_instances(layout.record, pairing.renames);
    topology::rename_port_entries(layout.cell_ports, pairing.renames);
    layout.instances.rename(pairing.renames);
    layout.matching_stopped = pairing.pairing.stopped;
    layout.paired_unsearched = pairing.pairing.paired_unsearched;
    layout.renames = std::move(pairing.renames);
    profile.lap("topology");
  }
  if (!symmetries.empty()) {
    topology::apply_port_symmetries(reference, layout.record, symmetries, &layout.cell_ports, &layout.port_renames);
    profile.lap("symmetries");
  }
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
  LayoutExtraction layout =
      extract_layout(cell, any_reads_joints(steps) || options.diagnose_connections, profile, any_reads_settings(steps));
  dump_records(layout.record, nullptr, profile);
  const Value ref_netlist = load_ref_netlist(ref, profile);
  match_layout(host::Cell(cell), layout, ref_netlist, options, profile);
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
