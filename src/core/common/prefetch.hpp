// Internal to the core: software prefetch of what a tree value points to.
//
// Records of 10^5..10^6 nets are arrays of small mappings, each in its own heap block, visited in
// an order unrelated to where the blocks lie. Every visit would wait for memory; asking for the
// blocks a few elements ahead lets those waits overlap. Only a hint: it changes no result.
#pragma once

#include <cstddef>

#include "core/common/value.hpp"

namespace photonyx::detail {

// How many elements ahead the loops ask for memory: far enough to hide a miss behind the work on
// the elements in between, near enough that the lines are still cached when they are used.
inline constexpr std::size_t kPrefetchAhead = 8;

// An instruction the compiler must keep: g++ 12 deletes __builtin_prefetch as dead code inside
// branchy inline functions such as prefetch_payload below (it compiled to a bare "ret"), which
// silently cost the comparison a factor of two. Other targets keep the builtin.
inline void prefetch(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

// The heap block behind `v`: the first lines of a mapping's entries (a net entry spans three), a
// sequence's elements, a text's bytes (inside the value itself when the text is short).
inline void prefetch_payload(const Value& v) noexcept {
  if (const Mapping* m = v.if_mapping()) {
    if (m->empty()) return;
    const char* p = reinterpret_cast<const char*>(m->entries().data());
    prefetch(p);
    prefetch(p + 64);
    prefetch(p + 128);
  } else if (const Sequence* s = v.if_sequence()) {
    if (!s->empty()) prefetch(s->data());
  } else if (const std::string* t = v.if_text()) {
    prefetch(t->data());
  }
}

}  // namespace photonyx::detail
