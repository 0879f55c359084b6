// Renamed Instances (informational): each layout instance that the matching by topology paired with
// a reference instance of another name, "Instance 'straight_12' in the layout is 'arm_top' in the
// reference netlist", with the instance's bounding box; first, when the search over ambiguous
// groups reached its limit, "Topology matching stopped: N instances in ambiguous groups were paired
// by name or order" (no marker). Under --match names nothing is renamed and the category stays out.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/value.hpp"
#include "core/lvs/mismatches.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class RenamedFindings final : public Findings {
 public:
  RenamedFindings(const LayoutExtraction& layout) : layout_(layout) {
    for (const topology::Rename& r : layout.renames) {
      if (r.paired) renames_.push_back(&r);
    }
  }

  std::size_t item_count() const override { return renames_.size() + (layout_.matching_stopped ? 1 : 0); }

  void write(ReportWriter& report, nb::handle category) const override {
    if (layout_.matching_stopped) {
      nb::object item = report.create_item(category);
      host::add_value(item, host::make_text("Topology matching stopped: " + std::to_string(layout_.paired_unsearched) +
                                            " instances in ambiguous groups were paired by name or order"));
    }
    for (const topology::Rename* r : renames_) {
      nb::object item = report.create_item(category);
      // The record, and so the report's look-up, knows the instance by the reference's name now.
      host::add_value(item, report.instance_box(r->reference));
      host::add_value(item, host::make_text("Instance " + quoted(Value::text(r->layout)) + " in the layout is " +
                                            quoted(Value::text(r->reference)) + " in the reference netlist"));
    }
  }

 private:
  const LayoutExtraction& layout_;
  std::vector<const topology::Rename*> renames_;
};

class RenamedInstancesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::RenamedInstances; }
  const char* stage() const override { return "checks"; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    return std::make_unique<RenamedFindings>(inputs.layout());
  }
};

PHOTONYX_LVS_STEP(RenamedInstancesStep);

}  // namespace
}  // namespace photonyx::lvs
