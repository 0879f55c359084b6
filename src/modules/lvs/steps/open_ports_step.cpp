// Open Ports: each optical port of an instance, named or not, that meets nothing and is no port of
// the cell (core/lvs/chains.hpp), unless the reference states the path that ends there as open. Each item holds "Port
// 'arm_bot,o2' meets nothing", the port's cross-line (a DEdge) and, when another instance's port lies within 1 µm,
// "nearest: 'bend_3,o1' 0.005 µm away, directions 180.0° apart, widths 0.5 and 0.5 µm".
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/lvs/chains.hpp"
#include "core/lvs/mismatches.hpp"
#include "core/lvs/record.hpp"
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

// The endpoints that the reference's nets pair with the placeholder.
std::unordered_set<std::string> stated_open(const Value& reference) {
  std::unordered_set<std::string> out;
  const Mapping* top = reference.if_mapping();
  const Value* nets = top == nullptr ? nullptr : top->find("nets");
  if (nets == nullptr || !nets->is_sequence()) return out;
  for (const Value& net : nets->as_sequence()) {
    const Mapping* m = net.if_mapping();
    const Value* p1 = m == nullptr ? nullptr : m->find("p1");
    const Value* p2 = m == nullptr ? nullptr : m->find("p2");
    if (p1 == nullptr || p2 == nullptr || !p1->is_text() || !p2->is_text()) continue;
    if (p1->as_text() == kNoConnection) out.insert(p2->as_text());
    if (p2->as_text() == kNoConnection) out.insert(p1->as_text());
  }
  return out;
}

class OpenPortsStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::OpenPorts; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const PortChains& chains = inputs.chains();
    const JointPorts& joints = inputs.joint_ports();
    // A path the reference states as open ({p1: ERROR_NO_CONNECTION, p2: 'a,o1'}) is meant to end
    // there: the port where it ends is no finding. One it does not state is an Unknown Connection
    // too, which marks the port (connection_notes.hpp); a path no named port stands for (it runs
    // only through unnamed instances, or branches off one) the reference cannot state.
    const std::unordered_set<std::string> stated = stated_open(inputs.reference());
    const std::vector<std::uint32_t> lone = chains.lone_named_ports();
    std::vector<std::uint32_t> open;
    for (const std::uint32_t p : chains.open_ports()) {
      if (lone[p] == extraction::kNone || stated.count(joints.endpoint(lone[p])) == 0) open.push_back(p);
    }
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
