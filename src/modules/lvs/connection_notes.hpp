// The full check's notes on connection items (report.hpp's ConnectionNotes), from the layout's
// ports and the chains of unnamed instances behind them (core/lvs/chains.hpp).
//
//   LayoutConnectionNotes notes(inputs);             // reads the joint ports at its first use
//   writer.write_mismatches(diff, reference, record, /*diagnose=*/true, &notes);
//
// An endpoint text names a port of a named instance ("arm_bot,o2"); one that names none (the
// placeholder, an instance the layout lacks, a name with two commas) has no chain and no note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "modules/lvs/check_step.hpp"
#include "modules/lvs/report.hpp"

namespace photonyx::lvs {

class LayoutConnectionNotes final : public ConnectionNotes {
 public:
  explicit LayoutConnectionNotes(CheckInputs& inputs) : inputs_(inputs) {}

  std::optional<std::string> chain_diagnosis(const std::string& p1, const std::string& p2) override;
  std::vector<OpenPort> open_ports_behind(const std::string& endpoint) override;

 private:
  // The position of the port that `endpoint` names among the joint ports, or kNone.
  std::uint32_t port_of(std::string_view endpoint);

  CheckInputs& inputs_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, std::uint32_t> named_;  // instance name -> its list position
};

}  // namespace photonyx::lvs
