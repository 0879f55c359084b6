// Setting Mismatches: a setting of a named instance both records hold that the reference netlist
// gives otherwise, or that the layout's cell lacks (core/lvs/settings_check.hpp). Each item holds
// the instance's bounding box and "Instance 'arm_top' has length 40 in the layout but 45 in the
// reference netlist". The settings were read once per child cell during the walk.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lvs/settings_check.hpp"
#include "core/lvs/topology.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class SettingFindings final : public Findings {
 public:
  explicit SettingFindings(std::vector<SettingMismatch> mismatches) : mismatches_(std::move(mismatches)) {}

  std::size_t item_count() const override { return mismatches_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const SettingMismatch& m : mismatches_) {
      nb::object item = report.create_item(category);
      host::add_value(item, report.instance_box(std::string(m.instance)));
      host::add_value(item, host::make_text(setting_mismatch_text(m)));
    }
  }

 private:
  std::vector<SettingMismatch> mismatches_;  // pointing into the reference and the extraction
};

class SettingMismatchesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::SettingMismatches; }
  const char* stage() const override { return "settings"; }
  bool reads_settings() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const LayoutExtraction& layout = inputs.layout();
    // Matched by topology, an instance is compared under the name the record gave it.
    std::unordered_map<std::string_view, std::string_view> record_name;
    for (const topology::Rename& r : layout.renames) record_name.emplace(r.layout, r.reference);
    std::vector<InstanceSettings> placed;
    placed.reserve(layout.named_instance_cells.size());
    for (const auto& [name, cell] : layout.named_instance_cells) {
      const auto renamed = record_name.find(name);
      placed.push_back({renamed == record_name.end() ? std::string_view(name) : renamed->second,
                        cell < layout.cell_settings.size() ? &layout.cell_settings[cell] : nullptr});
    }
    return std::make_unique<SettingFindings>(
        setting_mismatches(inputs.reference(), placed, inputs.options().settings_tolerance));
  }
};

PHOTONYX_LVS_STEP(SettingMismatchesStep);

}  // namespace
}  // namespace photonyx::lvs
