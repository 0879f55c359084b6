#include "modules/lvs/extraction.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/errors.hpp"
#include "core/lvs/connectivity.hpp"
#include "host/collector.hpp"
#include "host/layout.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "host/yaml_tree.hpp"
#include "modules/lvs/host_modules.hpp"

namespace photonyx::lvs {
namespace {

namespace ex = extraction;

ex::Transformation transformation(nb::handle trans) {
  const host::Placement p = host::read_placement(trans);
  return {p.x, p.y, p.angle, p.magnification, p.mirror};
}

// Subcircuit ids -> positions in the snapshot. KLayout numbers the subcircuits of a circuit 1, 2, ...
// in the order it lists them, so a table indexed by id answers without hashing; an id far beyond the
// count goes to a hash map.
class SubcircuitIds {
 public:
  // False when `id` was given before.
  bool add(std::int64_t id, std::uint32_t position) {
    if (id >= 0 && static_cast<std::uint64_t>(id) <= 4 * static_cast<std::uint64_t>(position) + 1024) {
      const auto slot = static_cast<std::size_t>(id);
      if (slot >= dense_.size()) dense_.resize(std::max(slot + 1, 2 * dense_.size()), ex::kNone);
      if (dense_[slot] != ex::kNone) return false;
      dense_[slot] = position;
      return true;
    }
    return sparse_.emplace(id, position).second;
  }

  std::uint32_t find(std::int64_t id) const {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
      const std::uint32_t position = dense_[static_cast<std::size_t>(id)];
      if (position != ex::kNone) return position;
    }
    const auto found = sparse_.find(id);
    return found == sparse_.end() ? ex::kNone : found->second;
  }

 private:
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
};

// Reads the top circuit: its subcircuits with their child circuits' pins, and its nets, straight
// into the snapshot (core/lvs/connectivity.hpp), each host object once.
class NetlistReader {
 public:
  explicit NetlistReader(ex::LayoutSnapshot& snapshot) : snapshot_(snapshot) {}

  void read(nb::handle circuit) {
    const host::Circuit circ(circuit);
    host::for_each(circ.each_subcircuit(), [&](nb::handle sc) { read_subcircuit(sc); });
    snapshot_.nets.reserve(snapshot_.subcircuits.size() + 16, 2 * snapshot_.subcircuits.size() + 16);
    host::for_each(circ.each_net(), [&](nb::handle net) { read_net(net); });
  }

 private:
  void read_subcircuit(nb::handle object) {
    const host::SubCircuit sc(object);
    const std::int64_t id = sc.id();
    const auto position = static_cast<std::uint32_t>(snapshot_.subcircuits.size());
    if (!ids_.add(id, position)) {
      throw ValueError("the netlist lists two subcircuits with the id " + std::to_string(id));
    }
    ex::Subcircuit& record = snapshot_.subcircuits.emplace_back();
    record.name = host::text_value(sc.name(), "a subcircuit's name");
    record.trans = transformation(sc.trans());
    record.circuit = circuit_index(sc.circuit_ref());
  }

  // Child circuits are few: each one's pins are read the first time a subcircuit refers to it. A
  // subcircuit's circuit is most often the one of the subcircuit before, which a comparison of the
  // names finds without a look-up.
  std::uint32_t circuit_index(nb::handle circuit) {
    const nb::object name_object = host::circuit_name(circuit);
    // A name that is no text, or one with lone surrogates, goes on to text_value, which says so or
    // reads it.
    if (last_ != ex::kNone && host::same_text(name_object, snapshot_.circuit_names[last_])) return last_;
    std::string name = host::text_value(name_object, "a circuit's name");
    const auto found = circuits_.find(name);
    if (found != circuits_.end()) return last_ = found->second;
    ex::CircuitPins pins;
    host::for_each(host::Circuit(circuit).each_pin(), [&](nb::handle pin) {
      const host::Pin p(pin);
      pins.ids.push_back(p.id());
      pins.names.push_back(host::text_value(p.name(), "a pin's name"));
    });
    const auto index = static_cast<std::uint32_t>(snapshot_.circuits.size());
    snapshot_.circuits.push_back(std::move(pins));
    snapshot_.circuit_names.push_back(name);
    circuits_.emplace(std::move(name), index);
    return last_ = index;
  }

  void read_net(nb::handle object) {
    const host::Net net(object);
    ex::Nets& nets = snapshot_.nets;
    // Few nets carry a port of the cell: the count saves asking the others for an empty iterator.
    if (net.pin_count() != 0) {
      host::for_each(net.each_pin(), [&](nb::handle ref) {
        nets.add_cell_pin(host::text_value(host::Pin(host::pin_of(ref)).name(), "a pin's name"));
      });
    }
    host::for_each(net.each_subcircuit_pin(), [&](nb::handle ref) {
      const std::int64_t id = host::SubCircuit(host::subcircuit_of(ref)).id();
      const std::uint32_t position = ids_.find(id);
      if (position == ex::kNone) {
        throw ValueError("a net of the netlist reaches a subcircuit (id " + std::to_string(id) +
                         ") that the circuit does not list");
      }
      ex::PinRef pin_ref;
      pin_ref.subcircuit = position;
      const ex::Subcircuit& sc = snapshot_.subcircuits[position];
      pin_ref.pin = snapshot_.circuits[sc.circuit].position(host::pin_id_of(ref));
      if (pin_ref.pin == ex::kNone) {
        pin_ref.name = static_cast<std::uint32_t>(snapshot_.pin_names.size());
        snapshot_.pin_names.push_back(host::text_value(host::Pin(host::pin_of(ref)).name(), "a pin's name"));
      }
      nets.add_ref(pin_ref);
    });
    nets.close_net();
  }

  ex::LayoutSnapshot& snapshot_;
  SubcircuitIds ids_;
  std::unordered_map<std::string, std::uint32_t> circuits_;
  std::uint32_t last_ = ex::kNone;  // the circuit found last
};

// The cell's instance list as one Python list: the copy the host made when it is a list already
// (it is the caller's own), else a list of what it yields.
host::List instance_list(const host::Cell& cell) { return host::List::of(cell.instance_list()); }

// Reads the instances: each one's transformation and its cell, whose name is read once per cell
// object (the instances of one child share it); the distinct child cells are kept when asked for.
void read_instances(const host::List& list, ex::LayoutSnapshot& snapshot, LayoutExtraction* keep_cells,
                    std::vector<Value>* settings) {
  // Cells by identity: the instances of one child hold the same cell object.
  std::unordered_map<const void*, std::uint32_t> seen;  // cell object -> index into cell_names
  std::vector<nb::object> cells;                        // keeps the cell objects alive
  const std::size_t count = list.size();
  snapshot.instances.reserve(count);
  const void* last_cell = nullptr;  // the cell of the instance before, and its index
  std::uint32_t last_index = ex::kNone;
  for (std::size_t i = 0; i < count; ++i) {
    const nb::object object = nb::borrow(list[i]);
    const host::Instance inst(object);
    nb::object child = inst.cell();
    if (child.ptr() != last_cell) {
      auto found = seen.find(child.ptr());
      if (found == seen.end()) {
        found = seen.emplace(child.ptr(), static_cast<std::uint32_t>(snapshot.cell_names.size())).first;
        snapshot.cell_names.push_back(host::text_value(host::Cell(child).name(), "an instance's cell name"));
        cells.push_back(child);
        if (settings != nullptr) settings->push_back(host::to_settings_tree(host::Cell(child).settings()));
      }
      last_cell = child.ptr();
      last_index = found->second;
    }
    snapshot.instances.push_back({transformation(inst.dcplx_trans()), last_index});
  }
  if (keep_cells == nullptr) return;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto index = static_cast<std::uint32_t>(keep_cells->child_cells.size());
    if (keep_cells->child_cell_by_name.emplace(snapshot.cell_names[c], index).second) {
      keep_cells->child_cells.push_back(cells[c]);
    }
  }
}

}  // namespace

InstanceTable::InstanceTable(host::List list, std::vector<std::uint32_t> pair_instances,
                             std::vector<std::optional<std::string>> names)
    : list_(std::move(list)), pair_instances_(std::move(pair_instances)), names_(std::move(names)) {}

void InstanceTable::index() const {
  indexed_ = true;
  by_name_.reserve(names_.size());
  pair_of_.assign(size(), ex::kNone);
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const std::uint32_t position = pair_instances_[k];
    if (position < pair_of_.size()) pair_of_[position] = static_cast<std::uint32_t>(k);
    if (!names_[k].has_value()) continue;
    // A name held twice is left to the host's look-up, which knows which one it means.
    const auto [it, fresh] = by_name_.emplace(*names_[k], position);
    if (!fresh) it->second = ex::kNone;
  }
}

nb::object InstanceTable::at(std::uint32_t position) const {
  if (position >= size()) throw IndexError("instance " + std::to_string(position) + " is not in the cell's list");
  return nb::borrow(list_[position]);
}

nb::object InstanceTable::find(const host::Cell& cell, const std::string& name) const {
  if (!indexed_) index();
  const auto found = by_name_.find(name);
  if (found != by_name_.end() && found->second != ex::kNone) return at(found->second);
  return cell.instance(host::make_text(name));
}

void InstanceTable::rename(const std::vector<topology::Rename>& renames) {
  if (renames.empty()) return;
  std::unordered_map<std::string_view, const std::string*> to;
  for (const topology::Rename& r : renames) to.emplace(r.layout, &r.reference);
  for (std::optional<std::string>& name : names_) {
    if (!name.has_value()) continue;
    const auto found = to.find(*name);
    if (found != to.end()) name = *found->second;
  }
  indexed_ = false;
  by_name_.clear();
}

void InstanceTable::read_other_names() const {
  others_read_ = true;
  const host::CollectorPause pause;
  for (std::uint32_t position = 0; position < size(); ++position) {
    const std::uint32_t pair = pair_of_[position];
    if (pair != ex::kNone && names_[pair].has_value()) continue;
    nb::object name;
    try {
      name = host::Instance(at(position)).name();
    } catch (const nb::python_error& e) {
      if (!host::is_general_error(e)) throw;
      others_unknown_ = true;
      return;
    }
    if (!host::is_text(name)) {
      others_unknown_ = true;
      return;
    }
    others_.insert(host::text_value(name, "an instance's name"));
  }
}

nb::object InstanceTable::find_carried(const host::Cell& cell, const std::string& name) const {
  if (!indexed_) index();
  if (by_name_.find(name) == by_name_.end()) {
    if (!others_read_) read_other_names();
    if (!others_unknown_ && others_.find(name) == others_.end()) return nb::object();
  }
  return find(cell, name);
}

std::string InstanceTable::name_of(std::uint32_t position) const {
  if (!indexed_) index();
  const std::uint32_t pair = position < pair_of_.size() ? pair_of_[position] : ex::kNone;
  if (pair != ex::kNone && names_[pair].has_value()) return *names_[pair];
  return host::text_value(host::Instance(at(position)).name(), "an instance's name");
}

LayoutExtraction extract_layout(nb::handle cell_object, bool keep_snapshot, Profile& profile, bool read_settings) {
  const host::Cell cell(cell_object);
  nb::list port_types;
  port_types.append("optical");
  // The extraction result owns the netlist and the netlist its circuits: `l2n` stays referenced
  // until the walk is done.
  const nb::object l2n = cell.l2n(port_types);
  profile.lap("l2n");
  const nb::object circuit = host::top_circuit(l2n);

  LayoutExtraction layout;
  ex::LayoutSnapshot& snapshot = layout.snapshot;
  host::List instances;
  {
    const host::CollectorPause pause;
    NetlistReader(snapshot).read(circuit);
    instances = instance_list(cell);
    read_instances(instances, snapshot, keep_snapshot ? &layout : nullptr,
                   read_settings ? &layout.cell_settings : nullptr);
  }
  profile.lap("walk");

  ex::Pairing pairing = ex::pair_by_placement(snapshot);
  profile.lap("records");

  // Only the paired instances are asked for their name property, and only the named ones for
  // their name: unnamed ones are dissolved and never named in the record.
  nb::object name_key = host_modules().maskwright.attr("lyk").attr("kcell").attr("PROPID").attr("NAME");
  std::vector<std::optional<std::string>> names(pairing.instances.size());
  {
    const host::CollectorPause pause;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const host::Instance inst(instances[pairing.instances[k]]);
      if (inst.property(name_key).is_none()) continue;
      names[k] = host::text_value(inst.name(), "an instance's name");
    }
  }
  profile.lap("walk");

  if (read_settings) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k].has_value()) {
        layout.named_instance_cells.emplace_back(*names[k], snapshot.instances[pairing.instances[k]].cell);
      }
    }
  }
  layout.record = ex::build_lvs_mapping(snapshot, pairing, names, &layout.cell_ports);
  for (std::size_t c = 0; c < snapshot.circuits.size() && c < snapshot.circuit_names.size(); ++c) {
    layout.component_ports.emplace(snapshot.circuit_names[c], snapshot.circuits[c].names);
  }
  layout.instances = InstanceTable(std::move(instances), pairing.instances, std::move(names));
  if (keep_snapshot) {
    layout.pairing = std::move(pairing);
  } else {
    layout.snapshot = ex::LayoutSnapshot();
  }
  profile.lap("records");
  return layout;
}

}  // namespace photonyx::lvs
