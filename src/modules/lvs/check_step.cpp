#include "modules/lvs/check_step.hpp"

#include <string>

#include "core/common/errors.hpp"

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

std::vector<const CheckStep*> selected_steps(const CategorySelection& selection) {
  std::vector<const CheckStep*> steps;
  for (const Category& c : categories()) {
    if (c.in_optical_lvs || !selection.is_on(c.id)) continue;
    for (const CheckStep* step : registered()) {
      if (step->category() == c.id) steps.push_back(step);
    }
  }
  return steps;
}

void verify_steps() {
  for (const Category& c : categories()) {
    std::size_t count = 0;
    for (const CheckStep* step : registered()) {
      if (step->category() == c.id) ++count;
    }
    const std::string name(c.name);
    if (c.in_optical_lvs && count != 0) {
      throw RuntimeError("the category '" + name + "' is one of optical_lvs's, written by its comparison, yet " +
                         std::to_string(count) + " added check step(s) write it");
    }
    if (!c.in_optical_lvs && count != 1) {
      throw RuntimeError("the added category '" + name + "' needs exactly one check step in steps/, not " +
                         std::to_string(count));
    }
  }
}

}  // namespace photonyx::lvs
