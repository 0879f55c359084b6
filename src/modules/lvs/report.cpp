#include "modules/lvs/report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "core/lvs/mismatches.hpp"
#include "core/lvs/record.hpp"
#include "host/platform.hpp"
#include "modules/lvs/host_modules.hpp"

namespace photonyx::lvs {
namespace {

constexpr std::string_view kInstancesPrefix = "root['instances']";
constexpr std::string_view kNetsPrefix = "root['nets']";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An instance itself: root['instances'][NAME], one step below the instances. Deeper entries (an
// instance's settings that only the reference holds, its component) name no instance, and cutting
// a name out of their path would report an instance that does not exist.
bool names_an_instance(const KeyEntry& e) { return e.steps == 2 && starts_with(e.path, kInstancesPrefix); }

// A net entry: root['nets'][i].
bool names_a_net(const ItemEntry& e) { return e.steps == 2 && starts_with(e.path, kNetsPrefix); }

// The instance name of root['instances']['NAME']: the step's text between [' and '].
std::string instance_name(const std::string& path) {
  const std::string_view rest = std::string_view(path).substr(kInstancesPrefix.size());
  if (rest.size() <= 4) return {};
  return std::string(rest.substr(2, rest.size() - 4));
}

// A value as it is: a text unchanged, anything else as str() shows it.
std::string plain(const Value& v) { return key_text(v); }

const Value& entry_of(const Value& net, std::string_view key) {
  const Mapping* m = net.if_mapping();
  const Value* v = m == nullptr ? nullptr : m->find(key);
  if (v == nullptr)
    throw KeyError(std::string(key), "net entry " + repr(net, 200) + " has no '" + std::string(key) + "'");
  return *v;
}

// The instance and port that an endpoint text "instance,port" names; an error of the layout library
// when there is none.
nb::object resolve_port(const host::Cell& cell, const InstanceTable& instances, const Value& endpoint) {
  const std::string* text = endpoint.if_text();
  if (text == nullptr) throw ValueError("an endpoint must be a text");
  const std::size_t comma = text->find(',');
  if (comma == std::string::npos || text->find(',', comma + 1) != std::string::npos) {
    throw ValueError("an endpoint must be <instance>,<port>: " + *text);
  }
  const std::string name = text->substr(0, comma);
  nb::object inst = instances.find_carried(cell, name);
  if (!inst.is_valid()) throw KeyError(name, "no instance of the cell is named " + python_text_repr(name));
  return host::Instance(inst).port(host::make_text(std::string_view(*text).substr(comma + 1)));
}

// The first net of `record` that holds `endpoint` as p1 or p2. The nets are indexed at the first
// search, so that many changed endpoints cost one pass over the nets, not one each.
class NetIndex {
 public:
  NetIndex(const Value& record, const char* side) : record_(record), side_(side) {}

  const Value& holding(const Value& endpoint) {
    if (!built_) build();
    const std::string* text = endpoint.if_text();
    if (text != nullptr) {
      const auto found = by_text_.find(*text);
      if (found != by_text_.end()) return *found->second;
    } else {
      for (const Value* net : others_) {
        const Mapping& m = net->as_mapping();
        const Value* p1 = m.find("p1");
        const Value* p2 = m.find("p2");
        if ((p1 != nullptr && *p1 == endpoint) || (p2 != nullptr && *p2 == endpoint)) return *net;
      }
    }
    throw ValueError(std::string("no net of the ") + side_ + " holds the changed endpoint " + repr(endpoint, 200));
  }

 private:
  void build() {
    built_ = true;
    const Value* nets = record_.if_mapping() != nullptr ? record_.as_mapping().find("nets") : nullptr;
    if (nets == nullptr || !nets->is_sequence()) return;
    for (const Value& net : nets->as_sequence()) {
      const Mapping* m = net.if_mapping();
      if (m == nullptr) continue;
      bool other = false;
      for (const char* key : {"p1", "p2"}) {
        const Value* v = m->find(key);
        if (v == nullptr) continue;
        if (const std::string* t = v->if_text()) {
          by_text_.emplace(*t, &net);  // the first net keeps the endpoint
        } else {
          other = true;
        }
      }
      if (other) others_.push_back(&net);
    }
  }

  const Value& record_;
  const char* side_;
  bool built_ = false;
  std::unordered_map<std::string_view, const Value*> by_text_;
  std::vector<const Value*> others_;  // nets with an endpoint that is no text, in order
};

// The frame of a port the host resolved: its dcplx_trans and width (µm).
PortFrame frame_of(const host::Cell& cell, nb::handle port, nb::handle trans) {
  const host::Placement p = host::read_placement(trans);
  PortFrame f;
  f.x = p.x;
  f.y = p.y;
  f.angle = p.angle;
  f.mirror = p.mirror;
  f.width = cell.to_um(host::Port(port).width()) * p.magnification;
  return f;
}

}  // namespace

ReportWriter::ReportWriter(const host::ReportDatabase& rdb, nb::handle cell, const InstanceTable& instances)
    : rdb_(rdb), cell_(cell), instances_(instances), geometry_(host_modules().maskwright.attr("kdb")) {}

nb::object ReportWriter::category_named(std::string_view name) {
  nb::object found = rdb_.category(name);
  return found.is_none() ? rdb_.create_category(name) : found;
}

nb::object ReportWriter::category(CategoryId id) { return category_named(lvs::category(id).name); }

nb::object ReportWriter::create_item(nb::handle category) { return rdb_.create_item(report_cell_, category); }

void ReportWriter::write_mismatches(const DiffResult& diff, const Value& ref_netlist, const Value& lvs_mapping,
                                    bool diagnose, ConnectionNotes* notes) {
  notes_ = notes;
  nb::object unknown_instances = category(CategoryId::UnknownInstances);
  nb::object cell_name = cell_.name();
  report_cell_ = rdb_.cell_by_qname(cell_name);
  if (report_cell_.is_none()) report_cell_ = rdb_.create_cell(cell_name);

  for (const KeyEntry& e : diff.dictionary_item_added) {
    if (!names_an_instance(e)) continue;
    nb::object item = create_item(unknown_instances);
    const std::string name = instance_name(e.path);
    host::add_value(item, instance_box(name));
    host::add_value(
        item, host::make_text("Instance " + quoted(Value::text(name)) + " is not present in the reference netlist"));
  }

  nb::object missing_instances = category(CategoryId::MissingInstances);
  for (const KeyEntry& e : diff.dictionary_item_removed) {
    if (!names_an_instance(e)) continue;
    nb::object item = create_item(missing_instances);
    host::add_value(
        item, host::make_text("Cannot find Instance " + quoted(Value::text(instance_name(e.path))) + " in the layout"));
  }

  nb::object missing_connections = category(CategoryId::MissingConnections);
  for (const ItemEntry& e : diff.iterable_item_removed) {
    if (names_a_net(e)) connection(missing_connections, "Missing Connection from ", e.value, diagnose);
  }
  nb::object unknown_connections = category(CategoryId::UnknownConnections);
  for (const ItemEntry& e : diff.iterable_item_added) {
    if (names_a_net(e)) connection(unknown_connections, "Unknown Connection from ", e.value, false);
  }

  // A comparison that pairs two differing nets reports their endpoints as changed values; ours
  // never pairs, but a changed endpoint still means one unknown and one missing connection.
  NetIndex reference_nets(ref_netlist, "reference");
  NetIndex layout_nets(lvs_mapping, "layout");
  for (const ChangeEntry& e : diff.values_changed) {
    if (!starts_with(e.path, kNetsPrefix)) continue;
    const Value& old_net = reference_nets.holding(e.old_value);
    const Value& new_net = layout_nets.holding(e.new_value);
    connection(unknown_connections, "Unknown Connection from ", new_net, false);
    connection(missing_connections, "Missing Connection from ", old_net, diagnose);
  }
}

void ReportWriter::connection(nb::handle category, const char* lead, const Value& net, bool diagnose) {
  const Value& p1 = entry_of(net, "p1");
  const Value& p2 = entry_of(net, "p2");
  nb::object item = create_item(category);
  host::add_value(item, host::make_text(lead + quoted(p1) + " to " + quoted(p2)));

  nb::object port1;
  nb::object port2;
  try {
    port1 = resolve_port(cell_, instances_, p1);
    port2 = resolve_port(cell_, instances_, p2);
  } catch (const nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    port1 = nb::object();
  } catch (const photonyx::Error&) {
    port1 = nb::object();
  }
  if (!port1.is_valid() || !port2.is_valid()) {
    host::add_value(
        item, host::make_text("ERROR: Could not find instances and ports for " + plain(p1) + " and " + plain(p2)));
    add_notes(item, p1, p2);
    return;
  }
  // From here on nothing is caught: a port that resolves must also give a marker. The cross-line is
  // the port's full width across its direction, through its centre, in micrometres (a real number:
  // the halves are never rounded to the database grid).
  const host::Port first(port1);
  const host::Port second(port2);
  nb::object trans1 = first.dcplx_trans();
  nb::object trans2 = second.dcplx_trans();
  const double width1 = cell_.to_um(first.width());
  const double width2 = cell_.to_um(second.width());
  host::add_value(
      item, geometry_.span(geometry_.cross_line(width1 / 2.0, trans1), geometry_.cross_line(width2 / 2.0, trans2)));
  if (diagnose) {
    std::optional<std::string> chained;
    if (notes_ != nullptr) chained = notes_->chain_diagnosis(p1.as_text(), p2.as_text());
    host::add_value(
        item, host::make_text(
                  chained ? *chained : diagnosis_text(frame_of(cell_, port1, trans1), frame_of(cell_, port2, trans2))));
  }
  add_notes(item, p1, p2);
}

void ReportWriter::add_notes(nb::handle item, const Value& p1, const Value& p2) {
  if (notes_ == nullptr || !p1.is_text() || !p2.is_text()) return;
  const bool first_open = p1.as_text() == kNoConnection;
  const bool second_open = p2.as_text() == kNoConnection;
  if (first_open == second_open) return;
  for (const ConnectionNotes::OpenPort& open : notes_->open_ports_behind(first_open ? p2.as_text() : p1.as_text())) {
    host::add_value(item, cross_line_of(open.frame));
    host::add_value(item, host::make_text("port " + quoted(Value::text(open.name)) + " meets nothing"));
  }
}

nb::object ReportWriter::instance_box(const std::string& name) const {
  return host::Instance(instances_.find(cell_, name)).dbbox();
}

nb::object ReportWriter::cell_port_cross_line(const std::string& name) const {
  nb::object port;
  try {
    port = cell_.port(host::make_text(name));
  } catch (const nb::python_error& e) {
    if (!host::is_general_error(e)) throw;
    return nb::object();
  }
  const host::Port p(port);
  return geometry_.cross_line(cell_.to_um(p.width()) / 2.0, p.dcplx_trans());
}

nb::object ReportWriter::cross_line_of(const PortFrame& frame) const {
  const Segment s = cross_line(frame);
  return geometry_.edge(s.x1, s.y1, s.x2, s.y2);
}

void ReportWriter::port_pair(nb::handle category, const char* lead, const PortPairItem& pair) {
  nb::object item = create_item(category);
  host::add_value(item,
                  host::make_text(lead + quoted(Value::text(pair.first)) + " and " + quoted(Value::text(pair.second))));
  host::add_value(item, host::make_text(diagnosis_text(pair.first_frame, pair.second_frame)));
  host::add_value(item, geometry_.edge_pair(cross_line_of(pair.first_frame), cross_line_of(pair.second_frame)));
}

void ReportWriter::port_pair_item(nb::handle category, const std::string& text, const PortPairItem& pair) {
  nb::object item = create_item(category);
  host::add_value(item, host::make_text(text));
  host::add_value(item, geometry_.edge_pair(cross_line_of(pair.first_frame), cross_line_of(pair.second_frame)));
}

void ReportWriter::port_group(nb::handle category, const std::string& text, std::span<const PortFrame> frames) {
  nb::object item = create_item(category);
  host::add_value(item, host::make_text(text));
  for (const PortFrame& frame : frames) host::add_value(item, cross_line_of(frame));
}

}  // namespace photonyx::lvs
