// The added checks of full_optical_lvs as steps of one interface: each writes one category of the
// table (core/lvs/categories.hpp), finds everything it will write before anything is written, and
// then writes it.
//
//   find:      step.find(inputs)   -> Findings   every step, in the table's order; an error here
//                                                  (a reference whose ports cannot be read) ends the
//                                                  check before the report holds anything of it
//   findings:  findings.item_count()             none leaves the category out of the report
//   write:     findings.write(report, category)  after optical_lvs's four categories, in the
//                                                  table's order, each into its category
//
// A step is one file in steps/, which defines the step and registers it:
//
//   class NearMissesStep final : public CheckStep {
//    public:
//     CategoryId category() const override { return CategoryId::NearMisses; }
//     const char* stage() const override { return "joints"; }
//     bool reads_joints() const override { return true; }
//     std::unique_ptr<Findings> find(CheckInputs& inputs) const override;
//   };
//   PHOTONYX_LVS_STEP(NearMissesStep);   // in the file's unnamed namespace
//
// Which steps run is the CategorySelection of the options (each switched on or off by its
// category's key): a category whose level (core/lvs/categories.hpp, Severity) is "ignore" has its
// step switched off; "warning" leaves it on, for the caller to count as it likes. Every added category of
// the table has exactly one step: verify_steps() says which one lacks its step, or has two, when a
// module loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/value.hpp"
#include "core/lvs/categories.hpp"
#include "core/lvs/chains.hpp"
#include "core/lvs/compare.hpp"
#include "host/layout.hpp"
#include "modules/lvs/check.hpp"
#include "modules/lvs/extraction.hpp"
#include "modules/lvs/joint_ports.hpp"
#include "modules/lvs/report.hpp"

namespace photonyx::lvs {

// What every step may read: the two records and their comparison, the layout as the walk read it,
// the host's cell and the options; and the ports of every instance, read at the first step that
// asks for them and shared by the others.
class CheckInputs {
 public:
  CheckInputs(nb::handle cell, const LayoutExtraction& layout, const Value& reference, const DiffResult& diff,
              const CheckOptions& options)
      : cell_(cell), layout_(layout), reference_(reference), diff_(diff), options_(options) {}

  const host::Cell& cell() const { return cell_; }
  const LayoutExtraction& layout() const { return layout_; }
  const Value& reference() const { return reference_; }
  const DiffResult& diff() const { return diff_; }
  const CheckOptions& options() const { return options_; }
  // Only for a step whose reads_joints() is true: the layout kept its snapshot for it.
  const JointPorts& joint_ports();
  // The same, for the chains of unnamed instances and the ports that meet nothing (chains.hpp).
  const PortChains& chains();

 private:
  host::Cell cell_;
  const LayoutExtraction& layout_;
  const Value& reference_;
  const DiffResult& diff_;
  const CheckOptions& options_;
  std::optional<JointPorts> joint_ports_;
  std::optional<PortChains> chains_;
};

// What a step found, held until the report is written. It may point into the inputs, which outlive it.
class Findings {
 public:
  virtual ~Findings() = default;
  // The number of items write() adds.
  virtual std::size_t item_count() const = 0;
  // Adds the items to `category`, the step's category of the report (made for them).
  virtual void write(ReportWriter& report, nb::handle category) const = 0;
};

class CheckStep {
 public:
  virtual ~CheckStep() = default;
  virtual CategoryId category() const = 0;
  // The profile stage (profile.hpp) the step's search counts towards.
  virtual const char* stage() const = 0;
  // True for a step that reads CheckInputs::joint_ports(): the extraction keeps its snapshot then.
  virtual bool reads_joints() const { return false; }
  // True for a step that reads the child cells' settings (LayoutExtraction::cell_settings): the
  // walk reads them then.
  virtual bool reads_settings() const { return false; }
  virtual std::unique_ptr<Findings> find(CheckInputs& inputs) const = 0;
};

// The steps the selection switches on, in the table's order.
std::vector<const CheckStep*> selected_steps(const CategorySelection& selection);

// Throws RuntimeError naming the added category of the table that has no step, or two, or the
// base category that has one; a module calls it from its init, so that such a build fails to load.
void verify_steps();

// Adds `step` to the steps, at static initialisation; see PHOTONYX_LVS_STEP.
class StepRegistration {
 public:
  explicit StepRegistration(const CheckStep& step) noexcept;
};

}  // namespace photonyx::lvs

// Registers one step, an object of `Step` made at static initialisation, for the life of the
// process; written in the step file's unnamed namespace, after the class. The steps' sources are
// linked whole into each module (an object library), so that no registration is left out with an
// object file nothing else refers to.
#define PHOTONYX_LVS_STEP(Step)               \
  const Step photonyx_lvs_step_instance = {}; \
  const ::photonyx::lvs::StepRegistration photonyx_lvs_step_registration { photonyx_lvs_step_instance }
