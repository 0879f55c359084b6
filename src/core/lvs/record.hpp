// The LVS mapping record: the one form in which the check describes optical connectivity.
//
// A record is a tree value (core/common/value.hpp), a mapping with
//   instances   mapping instance name -> instance entry; on the layout side an instance entry is
//               {component: <child cell name>}, and the keys are in ascending text order;
//   nets        sequence of net entries {p1: <endpoint>, p2: <endpoint>}, p1 never greater than p2,
//               in ascending order of (p1, p2);
//   ports       sequence of one-entry mappings {<cell port>: <first partner>}, in the order the nets
//               were visited (never sorted).
// An endpoint text is the instance name, ",", the port name, used as they are (a name that holds a
// comma makes the text ambiguous; nothing guards against it). ERROR_NO_CONNECTION stands in for the
// partner whenever a net does not join exactly two child ports.
// All orders are text order by code point (byte order of generalised UTF-8) and all sorts stable.
//
// The layout side is built by the walk over the nets:
//   Value record = new_lvs_mapping();
//   Mapping& top = record.as_mapping();
//   top.find("instances")->as_mapping().insert_or_assign(Value::text("mmi1"), make_instance_entry("mmi1x2"));
//   if (auto net = make_net_entry({make_endpoint("mmi1", "o2"), make_endpoint("wg", "o1")}))
//     top.find("nets")->as_sequence().push_back(std::move(*net));
//   top.find("ports")->as_sequence().push_back(make_port_entry({"o1", make_endpoint("mmi1", "o1")}));
//   sort_lvs_mapping(record);
//
// The reference side is the loaded YAML document after normalisation:
//   Value reference = normalise_ref_netlist(std::move(loaded));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs {

inline constexpr std::string_view kNoConnection = "ERROR_NO_CONNECTION";

// "<instance>,<port>".
std::string make_endpoint(std::string_view instance, std::string_view port);

// The net entry for the endpoints collected on a net that carries no port of the cell under check,
// or nothing for an empty net. Exactly two endpoints give {p1: smaller, p2: larger}; one endpoint, or
// three and more, give the smallest endpoint paired with ERROR_NO_CONNECTION (in text order), and
// every other endpoint is left out.
std::optional<Value> make_net_entry(std::vector<std::string> endpoints);

// The port entry for a net that carries a port of the cell under check. `collected` holds the
// names of the cell's ports on the net, then the endpoint texts of the child ports on it; the entry
// maps its first element to its second ({o1: mmi1,o2}, or {o1: o2} for two cell ports joined
// directly); elements after the second are left out. A single element (a cell port whose net
// reaches nothing else) maps to ERROR_NO_CONNECTION, so that such a port shows up as unconnected
// instead of stopping the check. Throws IndexError when `collected` is empty.
Value make_port_entry(std::vector<std::string> collected);

// {component: <component>}.
Value make_instance_entry(std::string component);

// {instances: {}, nets: [], ports: []}, in that key order.
Value new_lvs_mapping();

// Puts a filled layout record into canonical order, in place: nets stably by (p1, p2), instances
// by name; ports keep their order and the top-level keys their positions.
// Throws TypeError/KeyError when `record` does not have the record's form, naming what is wrong.
void sort_lvs_mapping(Value& record);

// The normalisation of a loaded reference netlist document (the value a YAML safe loader yields):
//   - `instances` is reordered by key (Python's order, see order.hpp); its values stay as loaded;
//   - `nets` is rebuilt: the values of each net (its keys are not looked at) are sorted, the sorted
//     value lists are sorted lexicographically, and each becomes {p1: first, p2: second}; values
//     after the second are dropped;
//   - every other top-level entry stays as loaded, and all keys keep their positions.
// Errors, each naming what to fix:
//   TypeError   the document is not a mapping (an empty file loads as None); `instances` is not a
//               mapping; `nets` is not a sequence or one of its elements is not a mapping; values
//               that cannot be ordered against each other (instance keys, the values of one net,
//               or two nets' value lists);
//   KeyError    `instances` or `nets` is missing (key() names it);
//   IndexError  a net holds fewer than two values (the message gives its position and values).
// Each error names the node at fault (Error::node(), a NodePath into `loaded`): the document for a
// top level that is no mapping or lacks 'instances' or 'nets'; the value of 'instances' or 'nets'
// ({position of the entry}) when it is of the wrong kind or cannot be sorted; net element i
// ({position of 'nets', i}) when it is no mapping, holds fewer than two values or holds values that
// cannot be sorted. The checks run in that order, so the first fault in it is the one reported.
// sort_lvs_mapping's errors name their nodes the same way.
Value normalise_ref_netlist(Value loaded);

}  // namespace photonyx::lvs
