// Names that make endpoints ambiguous. An endpoint text is "instance,port": "a,b,c" is both
// instance 'a,b' port 'c' and instance 'a' port 'b,c', and two named instances of one name are
// one name in the record, so a layout wired to the wrong one would still match its reference.
//
//   for (const NameConflict& c : name_conflicts(instance_names, cell_port_names))
//     text = name_conflict_text(c);   // "Instance name 'a,b' holds a comma: its endpoints cannot be
//                                     // told apart", "2 instances are named 'arm'"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace photonyx::lvs {

enum class NameConflictKind {
  InstanceComma,  // a named instance whose name holds ","
  SharedName,     // two or more named instances of one name
  PortComma,      // a port of the cell whose name holds ","
};

struct NameConflict {
  NameConflictKind kind = NameConflictKind::InstanceComma;
  std::string name;
  // InstanceComma, SharedName: the positions into `instance_names` of the instances of that name,
  // in their order. PortComma: none.
  std::vector<std::uint32_t> instances;
};

// `instance_names[k]`: the name of instance k, or nothing for an unnamed one (which the record
// dissolves and never names). The instance conflicts come in text order of the names, a name with
// a comma before its sharing; then the cell ports with a comma, in their order (a port named twice
// counts once).
std::vector<NameConflict> name_conflicts(const std::vector<std::optional<std::string>>& instance_names,
                                         std::span<const std::string> cell_port_names);

std::string name_conflict_text(const NameConflict& conflict);

}  // namespace photonyx::lvs
