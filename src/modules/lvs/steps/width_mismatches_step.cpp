// Width Mismatches: two ports the extraction joined whose widths differ (core/lvs/joints.hpp).
// Each item holds "Width Mismatch between 'a,o2' and 'b,o1'", the pair's diagnosis and the two
// ports' cross-lines as one DEdgePair, across the joint.
#include <memory>
#include <utility>
#include <vector>

#include "core/lvs/joints.hpp"
#include "host/platform.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class WidthFindings final : public Findings {
 public:
  explicit WidthFindings(std::vector<PortPairItem> pairs) : pairs_(std::move(pairs)) {}

  std::size_t item_count() const override { return pairs_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const PortPairItem& pair : pairs_) report.port_pair(category, "Width Mismatch between ", pair);
  }

 private:
  std::vector<PortPairItem> pairs_;
};

class WidthMismatchesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::WidthMismatches; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const JointPorts& joints = inputs.joint_ports();
    std::vector<PortPairItem> pairs;
    for (const PortPair& pair : width_mismatches(joints.ports())) pairs.push_back(joints.item(pair));
    return std::make_unique<WidthFindings>(std::move(pairs));
  }
};

PHOTONYX_LVS_STEP(WidthMismatchesStep);

}  // namespace
}  // namespace photonyx::lvs
