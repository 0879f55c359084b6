/*
 * Hands out cell indices so that two cells with equal keys are not built together. A cell moves
 * from the line or held_back_ into given_ by next(), on to building_ by building(), and is dropped
 * by done().
 */
#include "core/batch/cell_queue.hpp"

#include <algorithm>
#include <utility>

#include "core/common/errors.hpp"

namespace photonyx::batch {

const std::string& CellQueue::key(Cell& cell) {
  // The key is stored in the cell and moves with it, so key_of_ runs at most once per cell.
  if (!cell.key) cell.key = key_of_(cell.index);
  return *cell.key;
}

bool CellQueue::twin_building(Cell& cell) {
  // With nothing building, no cell has a twin to wait for, and no key is needed.
  if (building_.empty()) return false;
  const std::string& mine = key(cell);
  return std::any_of(building_.begin(), building_.end(), [&](Cell& other) { return key(other) == mine; });
}

std::size_t CellQueue::give(Cell cell) {
  const std::size_t index = cell.index;
  given_ = std::move(cell);
  return index;
}

std::optional<std::size_t> CellQueue::next() {
  // Asking again forgets the cell given before; calling building() for that one now throws.
  given_.reset();
  for (auto it = held_back_.begin(); it != held_back_.end(); ++it) {
    if (twin_building(*it)) continue;
    Cell cell = std::move(*it);
    // Erasing invalidates the iterator, so the loop must return right after it.
    held_back_.erase(it);
    return give(std::move(cell));
  }
  while (position_ < added_) {
    Cell cell;
    cell.index = position_++;
    if (!twin_building(cell)) return give(std::move(cell));
    // With 0 building and 1 its twin, 1 is parked here and the loop goes on to offer 2.
    held_back_.push_back(std::move(cell));
  }
  return std::nullopt;
}

void CellQueue::building(std::size_t index) {
  if (!given_ || given_->index != index) {
    throw photonyx::RuntimeError("cell queue: cell " + std::to_string(index) +
                                 " starts, but it is not the cell the queue gave last");
  }
  building_.push_back(std::move(*given_));
  given_.reset();
}

void CellQueue::done(std::size_t index) {
  const auto it = std::find_if(building_.begin(), building_.end(), [&](const Cell& c) { return c.index == index; });
  // An index that is not being built is ignored.
  if (it != building_.end()) building_.erase(it);
}

}  // namespace photonyx::batch
