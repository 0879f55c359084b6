// Component Mismatches: an instance both records hold whose `component` differs
// (core/lvs/mismatches.hpp). Each item holds the instance's bounding box and "Instance 'arm_top' is
// a 'straight_length40' in the layout but a 'mmi2x2' in the reference netlist".
#include <memory>
#include <utility>
#include <vector>

#include "core/lvs/mismatches.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class ComponentFindings final : public Findings {
 public:
  explicit ComponentFindings(std::vector<ComponentMismatch> mismatches) : mismatches_(std::move(mismatches)) {}

  std::size_t item_count() const override { return mismatches_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const ComponentMismatch& m : mismatches_) {
      nb::object item = report.create_item(category);
      host::add_value(item, report.instance_box(m.name->as_text()));
      host::add_value(item, host::make_text(component_mismatch_text(m)));
    }
  }

 private:
  std::vector<ComponentMismatch> mismatches_;  // pointing into the two records
};

class ComponentMismatchesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::ComponentMismatches; }
  const char* stage() const override { return "checks"; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    return std::make_unique<ComponentFindings>(component_mismatches(inputs.reference(), inputs.layout().record));
  }
};

PHOTONYX_LVS_STEP(ComponentMismatchesStep);

}  // namespace
}  // namespace photonyx::lvs
