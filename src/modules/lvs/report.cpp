// The mismatch report: the four categories, the report cell, and one item per understood
// difference, with the instance's bounding box or the marker between the two ports of a connection.
#include <string>
#include <string_view>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "host/layout.hpp"
#include "host/platform.hpp"
#include "host/report.hpp"
#include "modules/lvs/optical_lvs.hpp"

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

// The quoted form of a value: what Python's repr() gives (a text in single quotes, or in double
// quotes when it holds a single quote and no double quote, with unprintable characters escaped). An
// opaque scalar reaches Python as its canonical text, so it is quoted as that text.
std::string quoted(const Value& v) {
  if (v.is_text()) return python_text_repr(v.as_text());
  if (v.kind() == Kind::Opaque) return python_text_repr(v.opaque_text());
  return repr(v);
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
nb::object resolve_port(const host::Cell& cell, const Value& endpoint) {
  const std::string* text = endpoint.if_text();
  if (text == nullptr) throw ValueError("an endpoint must be a text");
  const std::size_t comma = text->find(',');
  if (comma == std::string::npos || text->find(',', comma + 1) != std::string::npos) {
    throw ValueError("an endpoint must be <instance>,<port>: " + *text);
  }
  nb::object inst = cell.instance(host::make_text(std::string_view(*text).substr(0, comma)));
  return host::Instance(inst).port(host::make_text(std::string_view(*text).substr(comma + 1)));
}

class Writer {
 public:
  Writer(const host::ReportDatabase& rdb, nb::handle cell)
      : rdb_(rdb),
        cell_(cell),
        geometry_(host_modules().maskwright.attr("kdb").attr("DEdge"),
                  host_modules().maskwright.attr("kdb").attr("DPolygon")) {}

  void write(const DiffResult& diff, const Value& ref_netlist, const Value& lvs_mapping) {
    nb::object unknown_instances = category("Unknown Instances");
    nb::object cell_name = cell_.name();
    report_cell_ = rdb_.cell_by_qname(cell_name);
    if (report_cell_.is_none()) report_cell_ = rdb_.create_cell(cell_name);

    for (const KeyEntry& e : diff.dictionary_item_added) {
      if (!names_an_instance(e)) continue;
      nb::object item = rdb_.create_item(report_cell_, unknown_instances);
      const std::string name = instance_name(e.path);
      host::add_value(item, host::Instance(cell_.instance(host::make_text(name))).dbbox());
      add_text(item, "Instance " + quoted(Value::text(name)) + " is not present in the reference netlist");
    }

    nb::object missing_instances = category("Missing Instances");
    for (const KeyEntry& e : diff.dictionary_item_removed) {
      if (!names_an_instance(e)) continue;
      nb::object item = rdb_.create_item(report_cell_, missing_instances);
      add_text(item, "Cannot find Instance " + quoted(Value::text(instance_name(e.path))) + " in the layout");
    }

    nb::object missing_connections = category("Missing Connections");
    for (const ItemEntry& e : diff.iterable_item_removed) {
      if (names_a_net(e)) connection(missing_connections, "Missing Connection from ", e.value);
    }
    nb::object unknown_connections = category("Unknown Connections");
    for (const ItemEntry& e : diff.iterable_item_added) {
      if (names_a_net(e)) connection(unknown_connections, "Unknown Connection from ", e.value);
    }

    // A comparison that pairs two differing nets reports their endpoints as changed values; ours
    // never pairs, but a changed endpoint still means one unknown and one missing connection.
    for (const ChangeEntry& e : diff.values_changed) {
      if (!starts_with(e.path, kNetsPrefix)) continue;
      const Value& old_net = net_holding(ref_netlist, e.old_value, "reference");
      const Value& new_net = net_holding(lvs_mapping, e.new_value, "layout");
      connection(unknown_connections, "Unknown Connection from ", new_net);
      connection(missing_connections, "Missing Connection from ", old_net);
    }
  }

 private:
  // The top-level category called `name`, created when the database has none.
  nb::object category(std::string_view name) {
    nb::object found = rdb_.category(name);
    return found.is_none() ? rdb_.create_category(name) : found;
  }

  static void add_text(nb::handle item, const std::string& text) { host::add_value(item, host::make_text(text)); }

  void connection(nb::handle category, const char* lead, const Value& net) {
    const Value& p1 = entry_of(net, "p1");
    const Value& p2 = entry_of(net, "p2");
    nb::object item = rdb_.create_item(report_cell_, category);
    add_text(item, lead + quoted(p1) + " to " + quoted(p2));
    add_connection_marker(item, p1, p2);
  }

  void add_connection_marker(nb::handle item, const Value& p1, const Value& p2) {
    nb::object port1;
    nb::object port2;
    try {
      port1 = resolve_port(cell_, p1);
      port2 = resolve_port(cell_, p2);
    } catch (const nb::python_error& e) {
      if (!host::is_general_error(e)) throw;
      add_resolution_error(item, p1, p2);
      return;
    } catch (const photonyx::Error&) {
      add_resolution_error(item, p1, p2);
      return;
    }
    // From here on nothing is caught: a port that resolves must also give a marker.
    nb::object line1 = cross_line(port1);
    nb::object line2 = cross_line(port2);
    host::add_value(item, geometry_.span(line1, line2));
  }

  void add_resolution_error(nb::handle item, const Value& p1, const Value& p2) {
    add_text(item, "ERROR: Could not find instances and ports for " + plain(p1) + " and " + plain(p2));
  }

  // The port's full width across its direction, through its centre, in micrometres (a real
  // number: the halves are never rounded to the database grid).
  nb::object cross_line(nb::handle port) const {
    const host::Port p(port);
    const double width = cell_.to_um(p.width());
    return geometry_.cross_line(width / 2.0, p.dcplx_trans());
  }

  static const Value& net_holding(const Value& record, const Value& endpoint, const char* side) {
    const Value* nets = record.if_mapping() != nullptr ? record.as_mapping().find("nets") : nullptr;
    if (nets != nullptr && nets->is_sequence()) {
      for (const Value& net : nets->as_sequence()) {
        const Mapping* m = net.if_mapping();
        if (m == nullptr) continue;
        const Value* p1 = m->find("p1");
        const Value* p2 = m->find("p2");
        if ((p1 != nullptr && *p1 == endpoint) || (p2 != nullptr && *p2 == endpoint)) return net;
      }
    }
    throw ValueError(std::string("no net of the ") + side + " holds the changed endpoint " + repr(endpoint, 200));
  }

  const host::ReportDatabase& rdb_;
  host::Cell cell_;
  host::Geometry geometry_;
  nb::object report_cell_;
};

}  // namespace

void write_mismatches(const host::ReportDatabase& rdb, nb::handle cell, const DiffResult& diff,
                      const Value& ref_netlist, const Value& lvs_mapping) {
  Writer(rdb, cell).write(diff, ref_netlist, lvs_mapping);
}

}  // namespace photonyx::lvs
