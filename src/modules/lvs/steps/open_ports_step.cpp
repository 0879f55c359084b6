// Open Ports: each optical port of an instance, named or not, that meets nothing and is no port of
// the cell (core/lvs/chains.hpp). Each item holds "Port 'arm_bot,o2' meets nothing", the port's
// cross-line (a DEdge) and, when another instance's port lies within 1 µm, "nearest: 'bend_3,o1'
// 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm".
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/chains.hpp"
#include "core/lvs/mismatches.hpp"
#include "host/platform.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

// µm: how far the nearest port of an open one is looked for. Beyond it a port is not a near
// thing that failed to meet; a gap of a micrometre is already a design, not a slip.
constexpr double kNearestReach = 1.0;

struct OpenPortItem {
  std::string name;
  PortFrame frame;
  std::string nearest;  // empty: no port within reach
};

class OpenFindings final : public Findings {
 public:
  explicit OpenFindings(std::vector<OpenPortItem> ports) : ports_(std::move(ports)) {}

  std::size_t item_count() const override { return ports_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const OpenPortItem& port : ports_) {
      nb::object item = report.create_item(category);
      host::add_value(item, host::make_text("Port " + quoted(Value::text(port.name)) + " meets nothing"));
      host::add_value(item, report.cross_line_of(port.frame));
      if (!port.nearest.empty()) host::add_value(item, host::make_text(port.nearest));
    }
  }

 private:
  std::vector<OpenPortItem> ports_;
};

class OpenPortsStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::OpenPorts; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const PortChains& chains = inputs.chains();
    const JointPorts& joints = inputs.joint_ports();
    const std::vector<std::uint32_t> open = chains.open_ports();
    const std::vector<NearestPort> nearest = nearest_ports(chains.ports(), open, kNearestReach);
    std::vector<OpenPortItem> items;
    items.reserve(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
      const JointPort& port = chains.ports()[open[i]];
      OpenPortItem& item = items.emplace_back();
      item.name = joints.endpoint(open[i]);
      item.frame = port.frame;
      if (nearest[i].port != extraction::kNone) {
        item.nearest =
            nearest_port_text(joints.endpoint(nearest[i].port), port.frame, chains.ports()[nearest[i].port].frame);
      }
    }
    return std::make_unique<OpenFindings>(std::move(items));
  }
};

PHOTONYX_LVS_STEP(OpenPortsStep);

}  // namespace
}  // namespace photonyx::lvs
