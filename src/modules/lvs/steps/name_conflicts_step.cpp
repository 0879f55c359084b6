// Name Conflicts: a named instance or cell port whose name holds ",", and a name two named
// instances share (core/lvs/name_conflicts.hpp). Each item holds the text, e.g. "Instance name
// 'a,b' holds a comma: its endpoints cannot be told apart" or "2 instances are named 'arm'", then
// the bounding box of each instance of that name, or the cell port's cross-line.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/name_conflicts.hpp"
#include "host/platform.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class NameFindings final : public Findings {
 public:
  NameFindings(std::vector<NameConflict> conflicts, const InstanceTable& instances)
      : conflicts_(std::move(conflicts)), instances_(instances) {}

  std::size_t item_count() const override { return conflicts_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const NameConflict& c : conflicts_) {
      nb::object item = report.create_item(category);
      host::add_value(item, host::make_text(name_conflict_text(c)));
      if (c.kind == NameConflictKind::PortComma) {
        nb::object line = report.cell_port_cross_line(c.name);
        if (line.is_valid()) host::add_value(item, line);
        continue;
      }
      // By position, not by name: the host's look-up of a shared name finds one of them.
      for (const std::uint32_t pair : c.instances) {
        host::add_value(item, host::Instance(instances_.at(instances_.pair_instances()[pair])).dbbox());
      }
    }
  }

 private:
  std::vector<NameConflict> conflicts_;
  const InstanceTable& instances_;
};

// The names of the cell's ports, in the order of the nets that carry them.
std::vector<std::string> cell_port_names(const extraction::LayoutSnapshot& snapshot) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < snapshot.nets.size(); ++n) {
    for (const std::string& pin : snapshot.nets.cell_pins(n)) names.push_back(pin);
  }
  return names;
}

class NameConflictsStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::NameConflicts; }
  const char* stage() const override { return "checks"; }
  // For the cell's port names, which the snapshot holds.
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const LayoutExtraction& layout = inputs.layout();
    return std::make_unique<NameFindings>(
        name_conflicts(layout.instances.pair_names(), cell_port_names(layout.snapshot)), layout.instances);
  }
};

PHOTONYX_LVS_STEP(NameConflictsStep);

}  // namespace
}  // namespace photonyx::lvs
