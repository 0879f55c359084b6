// The layout side of the check: the cell's netlist and instances read once into a snapshot
// (core/lvs/connectivity.hpp), the layout record built from it, and what the report finds the
// instances by.
//
//   Profile profile;
//   LayoutExtraction layout = extract_layout(cell, /*keep_snapshot=*/true, profile);
//   layout.record                               // the layout record (core/lvs/record.hpp)
//   layout.instances.find(host_cell, "arm_top") // what cell.insts["arm_top"] gives
//
// Stages: l2n (the layout library's extraction), walk (reading the netlist and the instances,
// each host object once), records (pairing, dissolving, the record). The host's netlist is only
// read, never changed (connectivity.hpp says why).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/value.hpp"
#include "core/lvs/connectivity.hpp"
#include "core/lvs/topology.hpp"
#include "host/layout.hpp"
#include "host/reading.hpp"
#include "modules/lvs/profile.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

// The instances the walk read, found again by name without asking the host: the report looks up
// every instance its items name, and a host whose look-up by name scans its instances would make
// that quadratic. Holds the one list of instances the walk read (no Python object per instance).
class InstanceTable {
 public:
  InstanceTable() = default;
  // `list`: the instances as the walk read them; `pair_instances[k]` the position in it of pair
  // k's instance, and `names[k]` its name, or nothing for an unnamed one.
  InstanceTable(host::List list, std::vector<std::uint32_t> pair_instances,
                std::vector<std::optional<std::string>> names);

  std::size_t size() const { return list_.size(); }
  // Pair k's position in the list, and its name (nothing for an unnamed instance).
  const std::vector<std::uint32_t>& pair_instances() const { return pair_instances_; }
  const std::vector<std::optional<std::string>>& pair_names() const { return names_; }

  // What cell.insts[name] gives: the named instance the walk read under that name, or, for a name
  // it did not read (or read twice), the host's own look-up, with the host's error when it fails.
  nb::object find(const host::Cell& cell, const std::string& name) const;
  // find() for a name some instance carries; an invalid object, without asking the host, for a
  // name that none does. The walk read every instance: besides the names it read, the names of the
  // others (unnamed and unpaired instances) are read once, at the first name it did not read, so
  // that hundreds of names the layout lacks cost one pass and not one scan of a host each. When an
  // instance's name cannot be read as a text, the host is asked after all.
  nb::object find_carried(const host::Cell& cell, const std::string& name) const;
  // The instance at `position` of the list the walk read.
  nb::object at(std::uint32_t position) const;
  // The name the report shows for the instance at `position`: the name the walk read, or, for one it
  // did not name (an unnamed instance, dissolved in the record), the host's `name` of it.
  std::string name_of(std::uint32_t position) const;
  // From now on the instances named `layout` are found, and shown, by the names they take in the
  // record (the matching by topology); the host's look-up serves the other names as before.
  void rename(const std::vector<topology::Rename>& renames);

 private:
  void index() const;

  host::List list_;
  std::vector<std::uint32_t> pair_instances_;
  std::vector<std::optional<std::string>> names_;
  // Built at the first look-up: name -> position in list_ (kNone for a name held twice), and
  // position in list_ -> pair.
  mutable bool indexed_ = false;
  mutable std::unordered_map<std::string_view, std::uint32_t> by_name_;
  mutable std::vector<std::uint32_t> pair_of_;
  // Read at the first name the walk did not read: the names of the instances it did not name, or
  // `others_unknown_` when one of them has no text for a name.
  void read_other_names() const;
  mutable bool others_read_ = false;
  mutable bool others_unknown_ = false;
  mutable std::unordered_set<std::string> others_;
};

struct LayoutExtraction {
  Value record;  // the layout record (core/lvs/record.hpp)
  // Every port of the cell with its partner, {port: partner} each (build_lvs_mapping's
  // `cell_ports`): what the ports check compares, since the record keeps one entry per net.
  Sequence cell_ports;
  InstanceTable instances;  // what the report finds instances by
  // Kept for the joint checks (empty unless asked for): the snapshot the record was built from, its
  // pairing, and the distinct child cells the instances place, by name.
  extraction::LayoutSnapshot snapshot;
  extraction::Pairing pairing;
  std::vector<nb::object> child_cells;
  std::unordered_map<std::string, std::uint32_t> child_cell_by_name;
  // Read only when asked for (read_settings): the settings of each distinct child cell, once per
  // cell during the walk (a mapping, or none for a cell without them), and each named instance of
  // the record with the position in `cell_settings` of its cell's.
  std::vector<Value> cell_settings;
  std::vector<std::pair<std::string, std::uint32_t>> named_instance_cells;
  // The ports of each child cell (component) in its order, for port symmetries.
  std::map<std::string, std::vector<std::string>> component_ports;
  // What the matching by topology did: the names that changed, and whether its search stopped.
  std::vector<topology::Rename> renames;
  // Under port symmetries: the ports of each symmetric instance (by its record name) as the
  // reference names them, for what reads the layout's own ports.
  topology::PortRenames port_renames;
  bool matching_stopped = false;
  std::size_t paired_unsearched = 0;
};

LayoutExtraction extract_layout(nb::handle cell, bool keep_snapshot, Profile& profile, bool read_settings = false);

}  // namespace photonyx::lvs
