/*
 * Finds instance and port names that would make an endpoint text ambiguous. Named instances are
 * sorted by name so that equal names stand side by side, and one walk over these runs yields both
 * the comma and the sharing conflicts. Cell ports are then checked in their given order, with a
 * set dropping repeats.
 */
#include "core/lvs/name_conflicts.hpp"

#include <string_view>
#include <unordered_set>

#include "core/common/repr.hpp"
#include "core/lvs/radix_order.hpp"

namespace photonyx::lvs {

std::vector<NameConflict> name_conflicts(const std::vector<std::optional<std::string>>& instance_names,
                                         std::span<const std::string> cell_port_names) {
  std::vector<const std::string*> names;
  // Maps an index into the compacted `names` back to the instance: for arm, unnamed, arm it holds
  // 0 and 2.
  std::vector<std::uint32_t> positions;
  for (std::uint32_t k = 0; k < instance_names.size(); ++k) {
    if (!instance_names[k].has_value()) continue;
    names.push_back(&*instance_names[k]);
    positions.push_back(k);
  }
  // Stable: the instances of one name keep their order.
  const std::vector<std::uint32_t> order = detail::radix_text_order(names, {});
  std::vector<NameConflict> out;
  for (std::size_t begin = 0; begin < order.size();) {
    const std::string& name = *names[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size() && *names[order[end]] == name) ++end;
    std::vector<std::uint32_t> same;
    for (std::size_t i = begin; i < end; ++i) same.push_back(positions[order[i]]);
    // `same` is copied here because the next line may still need it and moves it away. The name
    // 'a,b' at 0 and 2 gives two conflicts, each holding 0 and 2.
    if (name.find(',') != std::string::npos) out.push_back({NameConflictKind::InstanceComma, name, same});
    if (same.size() > 1) out.push_back({NameConflictKind::SharedName, name, std::move(same)});
    begin = end;
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& port : cell_port_names) {
    // The comma test runs first, so only names with a comma enter the set, as views into
    // `cell_port_names`.
    if (port.find(',') == std::string::npos || !seen.insert(port).second) continue;
    out.push_back({NameConflictKind::PortComma, port, {}});
  }
  return out;
}

std::string name_conflict_text(const NameConflict& conflict) {
  const std::string name = python_text_repr(conflict.name);
  switch (conflict.kind) {
    case NameConflictKind::InstanceComma:
      return "Instance name " + name + " holds a comma: its endpoints cannot be told apart";
    case NameConflictKind::SharedName:
      return std::to_string(conflict.instances.size()) + " instances are named " + name;
    case NameConflictKind::PortComma:
      return "Port name " + name + " of the cell holds a comma: it cannot be told from an endpoint";
  }
  return name;
}

}  // namespace photonyx::lvs
