// Internal to the core: an open-addressing table from 64-bit hashes to 32-bit payloads.
//
// It stores no keys, only the hash and a payload (a position in some array the caller owns), so one
// table type serves the mapping index, the class table of the sequence matching and hash de-dup.
// Several payloads may share a hash; `find` hands each candidate to the caller's `match`, which
// decides by exact comparison. Callers pass well-mixed hashes (equivalence_hash is).
//
//   detail::HashIndex table(items.size());
//   if (table.find(h, [&](std::uint32_t p) { return equivalent(items[p], x); }) == HashIndex::npos)
//     table.insert(h, position_of_x);
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/common/prefetch.hpp"

namespace photonyx::detail {

class HashIndex {
 public:
  static constexpr std::uint32_t npos = std::numeric_limits<std::uint32_t>::max();

  HashIndex() = default;
  explicit HashIndex(std::size_t expected) { reserve(expected); }

  std::size_t size() const noexcept { return size_; }

  void reserve(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;  // load factor at most one half
    if (capacity > slots_.size()) rehash(capacity);
  }

  void clear() noexcept {
    slots_.clear();
    size_ = 0;
  }

  // The first payload with this hash for which match(payload) holds, or npos.
  template <class Match>
  std::uint32_t find(std::uint64_t hash, Match&& match) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.payload == npos) return npos;
      if (slot.hash == hash && match(slot.payload)) return slot.payload;
    }
  }

  // Asks for the slot where a look-up of `hash` starts (see prefetch.hpp).
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) detail::prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
  }

  // The first payload stored with this hash, unverified: what a later find() will most likely look
  // at, so that a caller can prefetch it.
  std::uint32_t peek(std::uint64_t hash) const noexcept {
    return find(hash, [](std::uint32_t) { return true; });
  }

  // Replaces every payload p by new_payload[p], e.g. after the array it indexes was permuted.
  void remap(const std::vector<std::uint32_t>& new_payload) {
    for (Slot& slot : slots_)
      if (slot.payload != npos) slot.payload = new_payload[slot.payload];
  }

  // Adds a payload; does not look for an existing one (callers find first when they need to).
  void insert(std::uint64_t hash, std::uint32_t payload) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    place(hash, payload);
    ++size_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t payload = npos;
  };

  void place(std::uint64_t hash, std::uint32_t payload) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i].payload != npos) i = (i + 1) & mask;
    slots_[i] = Slot{hash, payload};
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.payload != npos) place(slot.hash, slot.payload);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace photonyx::detail
