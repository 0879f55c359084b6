// A mapping of the tree filled as a Python dict is assigned to: keys that Python takes as one
// (1, 1.0 and True; two aware timestamps of one instant) are one key, the last value wins and the
// key keeps its first position and spelling, with the source mark of each entry's value when
// asked. Internal to core/yaml: the reader's builder fills its mappings through it.
//
//   KeyedMapping m;
//   m.reset(2);
//   m.assign(Value::integer(1), Value::text("a"), mark, false);
//   m.assign(Value::boolean(true), Value::text("b"), mark, false);   // the one entry 1: 'b'
//   Mapping done = m.take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/value.hpp"
#include "core/yaml/errors.hpp"

namespace photonyx::yaml::detail {

class KeyedMapping {
 public:
  // Python's d[key] = value. With `keep_marks`, `value_mark` becomes the mark of the entry the
  // value went to (marks(), by position).
  void assign(Value&& key, Value&& value, Mark value_mark, bool keep_marks);
  Mapping& map() {
    flush();
    return map_;
  }
  // The mapping, moved out (the next use starts with reset()).
  Mapping take() {
    if (!texts_.empty()) return Mapping::from_entries(std::move(texts_));
    return std::move(map_);
  }
  std::vector<Mark>& marks() { return marks_; }
  // `capacity`: the entries to allocate for at the first one.
  void reset(std::size_t capacity) {
    capacity_ = capacity;
    if (!map_.empty()) map_.clear();
    texts_.clear();
    if (!ids_.empty()) ids_.clear();
    marks_.clear();
  }

 private:
  // The entries of text keys collected so far (while map_ is empty) go into map_.
  void flush() {
    if (texts_.empty()) return;
    map_ = Mapping::from_entries(std::move(texts_));
    texts_.clear();
  }

  std::vector<MappingEntry> texts_;
  std::size_t capacity_ = 2;
  Mapping map_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<Mark> marks_;
};

}  // namespace photonyx::yaml::detail
