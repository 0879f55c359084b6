// Cross-section Mismatches: two ports the extraction joined, of equal width, on different layers
// (or cross-sections, where the host names them; core/lvs/joint_checks.hpp). Each item holds
// "Cross-section Mismatch between 'a,o2' (1/0) and 'b,o1' (2/0)" and the two ports' cross-lines as
// one DEdgePair. The layers are read once per port of each child cell, only by this step.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/joint_checks.hpp"
#include "core/lvs/mismatches.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

struct Mismatch {
  std::string text;
  PortPairItem pair;
};

class CrossSectionFindings final : public Findings {
 public:
  explicit CrossSectionFindings(std::vector<Mismatch> mismatches) : mismatches_(std::move(mismatches)) {}

  std::size_t item_count() const override { return mismatches_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const Mismatch& m : mismatches_) report.port_pair_item(category, m.text, m.pair);
  }

 private:
  std::vector<Mismatch> mismatches_;
};

class CrossSectionMismatchesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::CrossSectionMismatches; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const JointPorts& joints = inputs.joint_ports();
    std::vector<std::string> labels;
    const std::vector<std::uint32_t> numbers = joints.cross_sections(labels);
    std::vector<Mismatch> found;
    for (const PortPair& pair : cross_section_mismatches(joints.ports(), numbers)) {
      PortPairItem item = joints.item(pair);
      std::string text = "Cross-section Mismatch between ";
      text += quoted(Value::text(item.first));
      text += " (";
      text += labels[numbers[pair.first]];
      text += ") and ";
      text += quoted(Value::text(item.second));
      text += " (";
      text += labels[numbers[pair.second]];
      text += ")";
      found.push_back({std::move(text), std::move(item)});
    }
    return std::make_unique<CrossSectionFindings>(std::move(found));
  }
};

PHOTONYX_LVS_STEP(CrossSectionMismatchesStep);

}  // namespace
}  // namespace photonyx::lvs
