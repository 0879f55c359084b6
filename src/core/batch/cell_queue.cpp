#include "core/batch/cell_queue.hpp"

#include <string>
#include <utility>

#include "core/common/errors.hpp"

namespace photonyx::batch {

std::size_t CellQueue::add(std::string key) {
  line_.push_back({added_, std::move(key)});
  return added_++;
}

std::size_t CellQueue::give(Cell cell) {
  const std::size_t index = cell.index;
  given_ = std::move(cell);
  return index;
}

std::optional<std::size_t> CellQueue::next() {
  given_.reset();
  for (auto it = held_back_.begin(); it != held_back_.end(); ++it) {
    if (twin_building(*it)) continue;
    Cell cell = std::move(*it);
    held_back_.erase(it);
    return give(std::move(cell));
  }
  while (!line_.empty()) {
    Cell cell = std::move(line_.front());
    line_.pop_front();
    if (!twin_building(cell)) return give(std::move(cell));
    held_back_.push_back(std::move(cell));
  }
  return std::nullopt;
}

void CellQueue::building(std::size_t index) {
  if (!given_ || given_->index != index) {
    throw photonyx::RuntimeError("cell queue: cell " + std::to_string(index) +
                                 " starts, but it is not the cell the queue gave last");
  }
  building_keys_.insert(given_->key);
  building_.emplace(index, std::move(given_->key));
  given_.reset();
}

void CellQueue::done(std::size_t index) {
  const auto it = building_.find(index);
  if (it == building_.end()) return;
  building_keys_.erase(it->second);
  building_.erase(it);
}

}  // namespace photonyx::batch
