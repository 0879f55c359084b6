// Near Misses: two ports of different instances that no net joins but that lie within the
// tolerance of each other, or meet at one point without facing each other (core/lvs/joints.hpp).
// Each item holds "Near Miss between 'a,o2' and 'b,o1'", the pair's diagnosis and the DEdgePair of
// their cross-lines; when the search stopped, a last item "Near Miss search stopped after 10000
// items: more ports lie within 0.01 µm of each other".
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lvs/joints.hpp"
#include "core/lvs/port_pairs.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

// At most this many items: a stack of ports on one point has quadratically many pairs.
constexpr std::size_t kNearMissLimit = 10000;

class NearFindings final : public Findings {
 public:
  NearFindings(std::vector<PortPairItem> pairs, bool truncated, double tolerance)
      : pairs_(std::move(pairs)), truncated_(truncated), tolerance_(tolerance) {}

  std::size_t item_count() const override { return pairs_.size() + (truncated_ ? 1 : 0); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const PortPairItem& pair : pairs_) report.port_pair(category, "Near Miss between ", pair);
    if (!truncated_) return;
    host::add_value(report.create_item(category),
                    host::make_text("Near Miss search stopped after " + std::to_string(pairs_.size()) +
                                    " items: more ports lie within " + micrometres(tolerance_) + " µm of each other"));
  }

 private:
  std::vector<PortPairItem> pairs_;
  bool truncated_;
  double tolerance_;
};

class NearMissesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::NearMisses; }
  const char* stage() const override { return "joints"; }
  bool reads_joints() const override { return true; }
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    const JointPorts& joints = inputs.joint_ports();
    const double tolerance = inputs.options().tolerance;
    const NearMissSearch near = near_misses(joints.ports(), tolerance, kNearMissLimit);
    std::vector<PortPairItem> pairs;
    pairs.reserve(near.pairs.size());
    for (const PortPair& pair : near.pairs) pairs.push_back(joints.item(pair));
    return std::make_unique<NearFindings>(std::move(pairs), near.truncated, tolerance);
  }
};

PHOTONYX_LVS_STEP(NearMissesStep);

}  // namespace
}  // namespace photonyx::lvs
