/*
 * Resolves the endpoint texts of connection items to ports and describes what the chains behind
 * those ports lead to. Both public methods go through port_of first, then ask the chains for the
 * ends and the joint ports for the ends' texts. An endpoint that resolves to kNone gives an empty
 * result, not an error. The name index is built once, at the first endpoint with exactly one
 * comma, and serves the later calls.
 */
#include "modules/lvs/connection_notes.hpp"

#include "core/lvs/chains.hpp"

namespace photonyx::lvs {

using extraction::kNone;

std::uint32_t LayoutConnectionNotes::port_of(std::string_view endpoint) {
  const std::size_t comma = endpoint.find(',');
  if (comma == std::string_view::npos || endpoint.find(',', comma + 1) != std::string_view::npos) return kNone;
  const InstanceTable& instances = inputs_.layout().instances;
  // The keys of named_ are views into the instance table's own strings, so those names must stay
  // unchanged once this index is built.
  if (!indexed_) {
    indexed_ = true;
    const auto& names = instances.pair_names();
    const auto& positions = instances.pair_instances();
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!names[k].has_value()) continue;
      // A name two instances share names neither: which one the reference means is unknown.
      const auto [it, fresh] = named_.emplace(*names[k], positions[k]);
      if (!fresh) it->second = kNone;
    }
  }
  const auto found = named_.find(endpoint.substr(0, comma));
  if (found == named_.end() || found->second == kNone) return kNone;
  // For "arm_bot,o2" the comma is at 7, which leaves the name "arm_bot" and the pin "o2".
  const std::string_view pin = endpoint.substr(comma + 1);
  const PortChains& chains = inputs_.chains();
  const extraction::LayoutSnapshot& snapshot = inputs_.layout().snapshot;
  for (const std::uint32_t p : chains.ports_of_instance(found->second)) {
    const JointPort& port = chains.ports()[p];
    if (snapshot.circuits[port.circuit].names[port.pin] == pin) return p;
  }
  return kNone;
}

std::optional<std::string> LayoutConnectionNotes::chain_diagnosis(const std::string& p1, const std::string& p2) {
  const std::uint32_t first = port_of(p1);
  const std::uint32_t second = port_of(p2);
  if (first == kNone || second == kNone) return std::nullopt;
  const PortChains& chains = inputs_.chains();
  const ClosestEnds closest = closest_ends(chains, first, second);
  // Both closest ends are the given ports themselves, so a text would only repeat the item; one
  // differing end is enough to write it.
  if (closest.first.port == first && closest.second.port == second) return std::nullopt;
  const JointPorts& joints = inputs_.joint_ports();
  return chain_diagnosis_text(p1, joints.endpoint(closest.first.port), closest.first.unnamed, p2,
                              joints.endpoint(closest.second.port), closest.second.unnamed,
                              chains.ports()[closest.first.port].frame, chains.ports()[closest.second.port].frame);
}

std::vector<ConnectionNotes::OpenPort> LayoutConnectionNotes::open_ports_behind(const std::string& endpoint) {
  std::vector<OpenPort> out;
  const std::uint32_t port = port_of(endpoint);
  if (port == kNone) return out;
  const PortChains& chains = inputs_.chains();
  const JointPorts& joints = inputs_.joint_ports();
  for (const ChainEnd& end : chains.ends(port)) {
    if (chains.is_open(end.port)) out.push_back({joints.endpoint(end.port), chains.ports()[end.port].frame});
  }
  return out;
}

}  // namespace photonyx::lvs
