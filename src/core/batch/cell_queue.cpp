#include "core/batch/cell_queue.hpp"

#include <utility>

namespace photonyx::batch {

std::size_t CellQueue::add(std::string key) {
  keys_.push_back(std::move(key));
  return keys_.size() - 1;
}

std::optional<std::size_t> CellQueue::next() {
  for (auto it = held_back_.begin(); it != held_back_.end(); ++it) {
    if (twin_building(*it)) continue;
    const std::size_t index = *it;
    held_back_.erase(it);
    return index;
  }
  while (position_ < keys_.size()) {
    const std::size_t index = position_++;
    if (!twin_building(index)) return index;
    held_back_.push_back(index);
  }
  return std::nullopt;
}

void CellQueue::building(std::size_t index) { building_.insert(keys_[index]); }

void CellQueue::done(std::size_t index) { building_.erase(keys_[index]); }

}  // namespace photonyx::batch
