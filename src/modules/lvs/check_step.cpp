#include "modules/lvs/check_step.hpp"

#include <vector>

namespace photonyx::lvs {
namespace {

// Filled at static initialisation, in the order the linker put the step files: read only through
// the table's order. A function's static, so that it exists before the first registration.
std::vector<const CheckStep*>& registered() {
  static std::vector<const CheckStep*> steps;
  return steps;
}

}  // namespace

StepRegistration::StepRegistration(const CheckStep& step) noexcept { registered().push_back(&step); }

const JointPorts& CheckInputs::joint_ports() {
  if (!joint_ports_) joint_ports_.emplace(JointPorts::read(layout_, cell_));
  return *joint_ports_;
}

const PortChains& CheckInputs::chains() {
  if (!chains_) {
    const JointPorts& joints = joint_ports();
    chains_.emplace(layout_.snapshot, layout_.pairing, layout_.instances.pair_names(), joints.ports());
  }
  return *chains_;
}

namespace {

std::vector<CategoryId> categories_of(const std::vector<const CheckStep*>& steps) {
  std::vector<CategoryId> ids;
  ids.reserve(steps.size());
  for (const CheckStep* step : steps) ids.push_back(step->category());
  return ids;
}

}  // namespace

std::vector<const CheckStep*> selected_steps(const CategorySelection& selection) {
  const std::vector<const CheckStep*>& all = registered();
  std::vector<const CheckStep*> steps;
  for (const std::size_t i : steps_to_run(categories_of(all), selection)) steps.push_back(all[i]);
  return steps;
}

void verify_steps() { check_steps_cover_categories(categories_of(registered())); }

}  // namespace photonyx::lvs
