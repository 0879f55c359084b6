// Port Mismatches: only when the reference has `ports`, each cell port on another partner, only in
// the layout or only in the reference (core/lvs/mismatches.hpp). Each item holds the text, e.g.
// "Port 'o1' connects to 'split,o1' in the layout but to 'split,o2' in the reference netlist", and
// the port's cross-line (a DEdge) where the cell has a port of that name.
#include <memory>
#include <utility>
#include <vector>

#include "core/lvs/mismatches.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/check_step.hpp"

namespace photonyx::lvs {
namespace {

class PortFindings final : public Findings {
 public:
  PortFindings(std::vector<PortMismatch> mismatches, std::unique_ptr<Value> layout_ports)
      : mismatches_(std::move(mismatches)), layout_ports_(std::move(layout_ports)) {}

  std::size_t item_count() const override { return mismatches_.size(); }

  void write(ReportWriter& report, nb::handle category) const override {
    for (const PortMismatch& m : mismatches_) {
      nb::object item = report.create_item(category);
      host::add_value(item, host::make_text(port_mismatch_text(m)));
      // A marker where the cell has the port: always for a port the layout's record lists, and for
      // one only the reference lists when the cell has it all the same (a second port of one net).
      if (!m.port->is_text()) continue;
      nb::object line = report.cell_port_cross_line(m.port->as_text());
      if (line.is_valid()) host::add_value(item, line);
    }
  }

 private:
  std::vector<PortMismatch> mismatches_;  // pointing into the reference and layout_ports_
  std::unique_ptr<Value> layout_ports_;
};

class PortMismatchesStep final : public CheckStep {
 public:
  CategoryId category() const override { return CategoryId::PortMismatches; }
  const char* stage() const override { return "checks"; }
  // A reference whose `ports` has neither form fails here, before the report holds anything.
  std::unique_ptr<Findings> find(CheckInputs& inputs) const override {
    // Every cell port, not only the first of each net: two cell ports joined to each other both count.
    Mapping ports;
    ports.insert_or_assign(Value::text("ports"), Value::sequence(inputs.layout().cell_ports));
    auto layout_ports = std::make_unique<Value>(Value::mapping(std::move(ports)));
    std::vector<PortMismatch> found = port_mismatches(inputs.reference(), *layout_ports);
    return std::make_unique<PortFindings>(std::move(found), std::move(layout_ports));
  }
};

PHOTONYX_LVS_STEP(PortMismatchesStep);

}  // namespace
}  // namespace photonyx::lvs
