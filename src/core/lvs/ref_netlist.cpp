#include "core/lvs/ref_netlist.hpp"

#include <optional>
#include <utility>

#include "core/common/errors.hpp"
#include "core/lvs/record.hpp"
#include "core/yaml/reader.hpp"

namespace photonyx::lvs {

namespace {

using yaml::Loaded;
using yaml::Mark;
using yaml::SourceMarks;

// Whether normalise_ref_netlist fails on `probe`: the probes below are small documents that hold
// one part of the reference, so that the part at fault can be told without parsing the message.
bool fails(Value probe) {
  try {
    (void)lvs::normalise_ref_netlist(std::move(probe));
    return false;
  } catch (const photonyx::Error&) {
    return true;
  }
}

Value document(Value instances, Value nets) {
  Mapping m;
  m.insert_or_assign(Value::text("instances"), std::move(instances));
  m.insert_or_assign(Value::text("nets"), std::move(nets));
  return Value::mapping(std::move(m));
}

// The node the normalisation stopped at. It runs in this order: the document, 'instances' (kind,
// then the sort of its keys), 'nets' (kind), each net (kind, value count, sort of its values),
// then the sort of the nets: the first probe that fails names the node.
Mark locate(Loaded& loaded) {
  const SourceMarks& marks = loaded.marks;
  Mapping* top = loaded.value.if_mapping();
  if (top == nullptr) return marks.root;
  const auto position = [top](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < top->size(); ++i) {
      const std::string* text = top->entries()[i].key.if_text();
      if (text != nullptr && *text == key) return i;
    }
    return std::nullopt;
  };
  const auto entry_mark = [&marks](std::size_t i) { return i < marks.entries.size() ? marks.entries[i] : marks.root; };
  const auto at_instances = position("instances");
  if (!at_instances) return marks.root;
  Value& instances = top->value_at(*at_instances);
  if (!instances.is_mapping() || fails(document(std::move(instances), Value::sequence()))) return entry_mark(*at_instances);
  const auto at_nets = position("nets");
  if (!at_nets) return marks.root;
  Value& nets = top->value_at(*at_nets);
  Sequence* list = nets.if_sequence();
  if (list == nullptr) return entry_mark(*at_nets);
  const std::vector<Mark>* elements = *at_nets < marks.elements.size() ? &marks.elements[*at_nets] : nullptr;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Sequence one;
    one.push_back(std::move((*list)[i]));
    if (fails(document(Value::mapping(), Value::sequence(std::move(one))))) {
      return elements != nullptr && i < elements->size() ? (*elements)[i] : entry_mark(*at_nets);
    }
  }
  return entry_mark(*at_nets);
}

std::string where(const std::string& name, const Mark& m) {
  return name + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": ";
}

}  // namespace

Value load_ref_netlist_bytes(std::string_view bytes, const std::string& name) {
  return normalise_located(yaml::load(bytes, name), bytes, name);
}

Value normalise_located(Value loaded, std::string_view bytes, const std::string& name) {
  try {
    return lvs::normalise_ref_netlist(std::move(loaded));
  } catch (const photonyx::Error&) {
    // The error path reads the document again, with the marks kept, to say where the fault is.
    std::optional<std::string> prefix;
    try {
      Loaded again = yaml::load_with_marks(bytes, name);
      prefix = where(name, locate(again));
    } catch (...) {
      // Leave the message as it is.
    }
    if (!prefix) throw;
    try {
      throw;
    } catch (const photonyx::KeyError& e) {
      throw photonyx::KeyError(e.key(), *prefix + e.what());
    } catch (const photonyx::TypeError& e) {
      throw photonyx::TypeError(*prefix + e.what());
    } catch (const photonyx::IndexError& e) {
      throw photonyx::IndexError(*prefix + e.what());
    } catch (const photonyx::ValueError& e) {
      throw photonyx::ValueError(*prefix + e.what());
    }
  }
}

Value load_ref_netlist(const std::string& path) { return load_ref_netlist_bytes(yaml::read_file(path), path); }

}  // namespace photonyx::lvs
