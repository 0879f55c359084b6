#include "core/yaml/keyed_mapping.hpp"

#include <utility>

#include "core/yaml/python_objects.hpp"

namespace photonyx::yaml::detail {

void KeyedMapping::assign(Value&& key, Value&& value, Mark value_mark, bool keep_marks) {
  if (!keep_marks && key.is_text() && map_.empty()) {
    // Text keys collapse only when equal, so the entries can be collected and the mapping made of
    // them in one go: Mapping::from_entries finds repeated keys and indexes a large mapping in one
    // pass.
    if (texts_.empty()) texts_.reserve(capacity_);
    texts_.emplace_back(std::move(key), std::move(value));
    return;
  }
  flush();
  if (map_.empty()) map_.reserve(capacity_);
  // Keys the tree's mapping and a dict tell apart differently (1, 1.0, True; timestamps of one
  // instant) meet under their identity. A key whose identity is new is new to the mapping too:
  // keys the mapping takes as equal have equal identities.
  std::string identity = key.is_text() ? std::string() : python_key_identity(key);
  if (!identity.empty()) {
    if (const auto it = ids_.find(identity); it != ids_.end()) {
      map_.value_at(it->second) = std::move(value);
      if (keep_marks) marks_[it->second] = value_mark;
      return;
    }
    ids_.emplace(std::move(identity), static_cast<std::uint32_t>(map_.size()));
  }
  if (!keep_marks) {
    map_.insert_or_assign_moved(std::move(key), std::move(value));
    return;
  }
  const std::size_t before = map_.size();
  const Value probe = key;
  map_.insert_or_assign_moved(std::move(key), std::move(value));
  std::size_t position = before;
  if (map_.size() == before) {  // an existing key took the value
    for (std::size_t i = 0; i < map_.size(); ++i) {
      if (equivalent(map_.entries()[i].key, probe)) {
        position = i;
        break;
      }
    }
  }
  if (position >= marks_.size()) marks_.resize(position + 1);
  marks_[position] = value_mark;
}

}  // namespace photonyx::yaml::detail
