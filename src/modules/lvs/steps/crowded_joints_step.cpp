// Crowded Joints: three or more instance ports on one point, within one database unit, whatever
// they face (core/lvs/joint_checks.hpp). Each item holds "Crowded Joint of 'a,o2', 'b,o1' and
// 'c,o1'" (the ports in text order) and each port's cross-line.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/joint_checks.hpp"
#include "core/lvs/mismatches.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

struct Group {
  std::string text;
  std::vector<PortFrame> frames;
};

class CrowdedFindings final : public Findings {
 public:
  explicit CrowdedFindings(std::vector<Group> groups) : groups_(std::move(groups)) {}

  std::size_t item_count() const override { return groups_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const Group& g : groups_) report.port_group(category, g.text, g.frames);
  }

 private:
  std::vector<Group> groups_;
};

std::string group_text(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text = "Crowded Joint of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += quoted(Value::text(names[i]));
  }
  return text;
}

class CrowdedJointsStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::CrowdedJoints; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const JointPorts& joints = inputs.joint_ports();
    // One database unit of the cell's layout: ports the extraction could have put on one point.
    const double dbu = inputs.cell().to_um(nb::int_(1));
    std::vector<Group> groups;
    for (const std::vector<std::uint32_t>& members : crowded_joints(joints.ports(), dbu)) {
      Group g;
      std::vector<std::string> names;
      for (const std::uint32_t port : members) {
        names.push_back(joints.endpoint(port));
        g.frames.push_back(joints.ports()[port].frame);
      }
      g.text = group_text(std::move(names));
      groups.push_back(std::move(g));
    }
    return std::make_unique<CrowdedFindings>(std::move(groups));
  }
};

PHOTONYX_LVS_STEP(CrowdedJointsStep);

}  // namespace
}  // namespace photonyx::lvs
