#include "core/lvs/ref_netlist.hpp"

#include <utility>

#include "core/common/errors.hpp"
#include "core/lvs/record.hpp"

namespace photonyx::lvs {

namespace {

using yaml::Mark;
using yaml::SourceMarks;

// The mark of the node an error names. The reader keeps marks down to the elements of top-level
// sequences; a node it has no mark for (a value brought in by a merge key, say) falls back to the
// nearest node above that has one.
Mark mark_of(const SourceMarks& marks, const NodePath& node) {
  if (node.empty() || node[0] >= marks.entries.size()) return marks.root;
  const Mark& entry = marks.entries[node[0]];
  if (node.size() == 1 || node[0] >= marks.elements.size()) return entry;
  const std::vector<Mark>& elements = marks.elements[node[0]];
  return node[1] < elements.size() ? elements[node[1]] : entry;
}

std::string where(const std::string& name, const Mark& m) {
  return name + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": ";
}

}  // namespace

Value load_ref_netlist_bytes(std::string_view bytes, const std::string& name) {
  return normalise_located(yaml::load_with_marks(bytes, name), name);
}

Value normalise_located(yaml::Loaded loaded, const std::string& name) {
  try {
    return lvs::normalise_ref_netlist(std::move(loaded.value));
  } catch (photonyx::Error& e) {
    // The same error object goes on, whatever its type, with the place in front of its message.
    if (const NodePath* node = e.node()) e.set_where(where(name, mark_of(loaded.marks, *node)));
    throw;
  }
}

Value load_ref_netlist(const std::string& path) { return load_ref_netlist_bytes(yaml::read_file(path), path); }

}  // namespace photonyx::lvs
