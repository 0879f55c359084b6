// Equality, equivalence and hashing of tree values, and the order-insensitive matching of two
// sequences that both the equivalence of sequences and the record comparison need
// (sequence_match.hpp).
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include "core/common/errors.hpp"
#include "core/common/hash_index.hpp"
#include "core/common/prefetch.hpp"
#include "core/common/sequence_match.hpp"
#include "core/common/value.hpp"

namespace photonyx {

namespace {

// Pairs of sequences with at most this many element pairs are matched element against element:
// cheaper than hashing for the small sequences records hold.
constexpr std::size_t kPairwiseLimit = 64;

// splitmix64's finaliser: a bijection that spreads every input bit over the output, so hashes can
// be combined by addition and taken modulo a power of two.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// One constant per kind, so that values of different kinds rarely share a hash.
enum : std::uint64_t {
  kSeedNone = 0x6A09E667F3BCC908ULL,
  kSeedBool = 0xBB67AE8584CAA73BULL,
  kSeedInt = 0x3C6EF372FE94F82BULL,
  kSeedBigInt = 0xA54FF53A5F1D36F1ULL,
  kSeedReal = 0x510E527FADE682D1ULL,
  kSeedText = 0x9B05688C2B3E6C1FULL,
  kSeedSequence = 0x1F83D9ABFB41BD6BULL,
  kSeedMapping = 0x5BE0CD19137E2179ULL,
  kSeedOpaque = 0xCBBB9D5DC1059ED8ULL,
};

std::uint64_t bytes_hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

bool reals_equal(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

std::uint64_t real_hash(double r) noexcept {
  if (std::isnan(r)) return mix(kSeedReal);
  if (r == 0.0) r = 0.0;  // -0.0 equals 0.0, so it must hash the same
  return mix(std::bit_cast<std::uint64_t>(r) ^ kSeedReal);
}

// The hash of a sequence must not depend on the order or the multiplicity of its elements: it sums
// the mixed hashes of the distinct element hashes.
std::uint64_t sequence_hash(const Sequence& s) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(s.size());
  std::uint64_t sum = 0;
  if (s.size() <= 32) {
    for (const Value& v : s) hashes.push_back(equivalence_hash(v));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::uint64_t h : hashes) sum += mix(h);
  } else {
    detail::HashIndex seen(s.size());
    for (const Value& v : s) {
      const std::uint64_t h = equivalence_hash(v);
      if (seen.find(h, [](std::uint32_t) { return true; }) != detail::HashIndex::npos) continue;
      seen.insert(h, 0);
      sum += mix(h);
    }
  }
  return mix(sum ^ kSeedSequence);
}

// Keys are unique, so a plain sum over the entries is insensitive to key order only, as wanted.
std::uint64_t mapping_hash(const Mapping& m) {
  std::uint64_t sum = 0;
  for (const MappingEntry& e : m) {
    sum += mix(equivalence_hash(e.key) ^ (equivalence_hash(e.value) * 0x9E3779B97F4A7C15ULL));
  }
  return mix(sum ^ kSeedMapping ^ m.size());
}

bool mappings_equivalent(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  const auto entries_a = a.entries();
  const auto entries_b = b.entries();
  for (std::size_t i = 0; i < entries_a.size(); ++i) {
    // Records write their keys in one order (p1 before p2), so the key at the same position is
    // tried before a look-up.
    const Value& key = entries_a[i].key;
    const Value* other = equivalent(entries_b[i].key, key) ? &entries_b[i].value : b.find(key);
    if (other == nullptr || !equivalent(entries_a[i].value, *other)) return false;
  }
  return true;
}

bool opaques_equal(const OpaqueData& a, const OpaqueData& b) { return a.type_name == b.type_name && a.text == b.text; }

}  // namespace

bool operator==(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a.entries()[i].key == b.entries()[i].key) || !(a.entries()[i].value == b.entries()[i].value)) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::Seq: return a.as_sequence() == b.as_sequence();
    case Value::Tag::Map: return a.as_mapping() == b.as_mapping();
    default: return equivalent(a, b);  // scalars: the two equalities agree
  }
}

bool equivalent(const Value& a, const Value& b) {
  // An integer has one representation, so differing tags mean differing values.
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::None: return true;
    case Value::Tag::Bool: return a.bool_unchecked() == b.bool_unchecked();
    case Value::Tag::Int64: return a.small_int_unchecked() == b.small_int_unchecked();
    case Value::Tag::BigInt: return a.big_int_unchecked() == b.big_int_unchecked();
    case Value::Tag::Real: return reals_equal(a.real_unchecked(), b.real_unchecked());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Seq:
      return detail::match_sequences(a.as_sequence(), b.as_sequence(), /*stop_at_first=*/true).empty();
    case Value::Tag::Map: return mappings_equivalent(a.as_mapping(), b.as_mapping());
    case Value::Tag::Opaque: return opaques_equal(a.opaque_unchecked(), b.opaque_unchecked());
  }
  return false;
}

std::uint64_t text_hash(std::string_view t) noexcept { return mix(bytes_hash(t) ^ kSeedText); }

std::uint64_t equivalence_hash(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::None: return mix(kSeedNone);
    case Value::Tag::Bool: return mix(kSeedBool + (v.bool_unchecked() ? 1U : 0U));
    case Value::Tag::Int64: return mix(static_cast<std::uint64_t>(v.small_int_unchecked()) ^ kSeedInt);
    case Value::Tag::BigInt: return mix(bytes_hash(v.big_int_unchecked()) ^ kSeedBigInt);
    case Value::Tag::Real: return real_hash(v.real_unchecked());
    case Value::Tag::Text: return text_hash(v.as_text());
    case Value::Tag::Seq: return sequence_hash(v.as_sequence());
    case Value::Tag::Map: return mapping_hash(v.as_mapping());
    case Value::Tag::Opaque: {
      const OpaqueData& o = v.opaque_unchecked();
      return mix(bytes_hash(o.type_name) ^ std::rotl(bytes_hash(o.text), 17) ^ kSeedOpaque);
    }
  }
  return 0;
}

namespace {

// Classes of equivalent elements of one sequence, each named by its first position, each with a
// flag for "the other sequence has an element of this class". A slot holds 32 bits of the hash and
// the position with the flag in its top bit: 8 bytes, so that the table of 10^6 elements stays small
// enough to be mostly cached. The flag lives in the slot, which is in cache anyway when a look-up
// finds it.
class ClassTable {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;
  static constexpr std::uint32_t kMatched = 0x80000000U;
  static constexpr std::uint32_t kMaxElements = 0x7FFFFFFFU;

  explicit ClassTable(std::size_t elements) {
    std::size_t capacity = 16;
    while (capacity < 2 * elements) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  void prefetch(std::uint64_t hash) const noexcept { detail::prefetch(&slots_[start(hash)]); }

  // The first class stored with this hash, unverified, for prefetching; kEmpty when there is none.
  std::uint32_t likely_rep(std::uint64_t hash) const noexcept {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = start(hash);; i = (i + 1) & mask_) {
      if (slots_[i].rep == kEmpty) return kEmpty;
      if (slots_[i].tag == tag) return slots_[i].rep & ~kMatched;
    }
  }

  // Flags the class that `is_member` confirms; false when there is none.
  template <class IsMember>
  bool flag(std::uint64_t hash, IsMember&& is_member) noexcept {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = start(hash);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.rep == kEmpty) return false;
      if (slot.tag == tag && is_member(slot.rep & ~kMatched)) {
        slot.rep |= kMatched;
        return true;
      }
    }
  }

  // The class of element `position`: an existing one it belongs to, or a new one named by it.
  template <class IsMember>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t position, IsMember&& is_member) noexcept {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = start(hash);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.rep == kEmpty) {
        slot = Slot{tag, position};
        return position;
      }
      if (slot.tag == tag && is_member(slot.rep)) return slot.rep;
    }
  }

  // Per class, indexed by its first position: 1 when it was flagged.
  std::vector<std::uint8_t> flags_by_rep(std::size_t elements) const {
    std::vector<std::uint8_t> out(elements, 0);
    for (const Slot& slot : slots_)
      if (slot.rep != kEmpty) out[slot.rep & ~kMatched] = static_cast<std::uint8_t>((slot.rep & kMatched) != 0);
    return out;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t rep = kEmpty;
  };
  // The low bits choose the slot, the high bits are kept to tell hashes apart before verifying.
  std::size_t start(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash) & mask_; }
  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Element i's hash is computed once its block (requested 2*ahead elements earlier) and the texts in
// it (requested ahead elements earlier) are in cache; it is kept for ahead more elements, while the
// table slot it names is requested, and then used.
class HashPipeline {
 public:
  static constexpr std::size_t kAhead = detail::kPrefetchAhead;

  explicit HashPipeline(std::span<const Value> s) : s_(s) {}

  // Call with i = 0, 1, 2, ...: requests memory for later elements and returns the hash of
  // element i + kAhead (or nothing past the end), which the caller uses kAhead steps later.
  template <class OnHash>
  void step(std::size_t i, OnHash&& on_hash) {
    if (i + 3 * kAhead < s_.size()) detail::prefetch_payload(s_[i + 3 * kAhead]);
    if (i + 2 * kAhead < s_.size()) {
      if (const Mapping* m = s_[i + 2 * kAhead].if_mapping()) {
        for (std::size_t e = 0; e < m->size() && e < 4; ++e) {
          detail::prefetch_payload(m->entries()[e].key);
          detail::prefetch_payload(m->entries()[e].value);
        }
      }
    }
    if (i + kAhead < s_.size()) on_hash(i + kAhead, equivalence_hash(s_[i + kAhead]));
  }

  // Hashes of the first kAhead elements, before the first step.
  template <class OnHash>
  void prime(OnHash&& on_hash) {
    for (std::size_t i = 0; i < s_.size() && i < kAhead; ++i) on_hash(i, equivalence_hash(s_[i]));
  }

 private:
  std::span<const Value> s_;
};

// One side empty: every element of the other is its own. Few pairs says nothing about the other
// side's length then, and the bit masks below hold at most 64 elements.
detail::SequenceMismatch all_unmatched(std::size_t a, std::size_t b, bool stop_at_first) {
  detail::SequenceMismatch out;
  auto& side = a > 0 ? out.only_a : out.only_b;
  const std::size_t n = stop_at_first ? std::min<std::size_t>(a + b, 1) : a + b;
  side.resize(n);
  for (std::size_t i = 0; i < n; ++i) side[i] = static_cast<std::uint32_t>(i);
  return out;
}

// Few pairs: each element of a is looked for among b's, and each element of b that no element of a
// matched among a's; a pair is compared at most once (a bit per pair remembers the pairs found to
// differ), and only when the two hash alike. Comparing a pair from both sides would cost two
// comparisons of the children at each level of a nesting, 2^depth in all. Both sides hold at least
// one element, so neither holds more than kPairwiseLimit.
detail::SequenceMismatch match_small_sequences(std::span<const Value> a, std::span<const Value> b, bool stop_at_first) {
  static_assert(kPairwiseLimit <= 64, "one bit per pair");
  detail::SequenceMismatch out;
  const std::size_t pairs = a.size() * b.size();
  // Hashing costs a pass over each element: worth it only when there is more than one pair to try.
  const bool hashed = pairs > 1;
  std::uint64_t hash_a[kPairwiseLimit];
  std::uint64_t hash_b[kPairwiseLimit];
  if (hashed) {
    for (std::size_t i = 0; i < a.size(); ++i) hash_a[i] = equivalence_hash(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j) hash_b[j] = equivalence_hash(b[j]);
  }
  const auto bit = [&](std::size_t i, std::size_t j) { return std::uint64_t{1} << (i * b.size() + j); };
  std::uint64_t differ = 0;     // pairs compared and found to differ
  std::uint64_t b_matched = 0;  // elements of b some element of a matched
  const auto same = [&](std::size_t i, std::size_t j) {
    if ((hashed && hash_a[i] != hash_b[j]) || (differ & bit(i, j)) != 0) return false;
    if (equivalent(a[i], b[j])) return true;
    differ |= bit(i, j);
    return false;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < b.size() && !found; ++j) {
      if (same(i, j)) {
        b_matched |= std::uint64_t{1} << j;
        found = true;
      }
    }
    if (found) continue;
    out.only_a.push_back(static_cast<std::uint32_t>(i));
    if (stop_at_first) return out;
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if ((b_matched >> j) & 1U) continue;
    bool found = false;
    for (std::size_t i = 0; i < a.size() && !found; ++i) found = same(i, j);
    if (found) continue;
    out.only_b.push_back(static_cast<std::uint32_t>(j));
    if (stop_at_first) return out;
  }
  return out;
}

}  // namespace

namespace detail {

SequenceMismatch match_sequences(std::span<const Value> a, std::span<const Value> b, bool stop_at_first) {
  if (a.empty() || b.empty()) return all_unmatched(a.size(), b.size(), stop_at_first);
  if (a.size() <= kPairwiseLimit && b.size() <= kPairwiseLimit / a.size()) {
    return match_small_sequences(a, b, stop_at_first);
  }
  SequenceMismatch out;

  // Bucket b into classes of equivalent elements; look every element of a up among them and flag the
  // class it finds. Elements of b whose class stays unflagged are b's own. Hashes are computed in
  // the same loops that use them, a few elements ahead, so that every element's block is fetched
  // from memory once for hashing and found in cache again for the exact check.
  if (a.size() > ClassTable::kMaxElements || b.size() > ClassTable::kMaxElements) {
    throw ValueError("cannot compare sequences of more than 2^31 - 1 elements");
  }
  constexpr std::size_t ahead = HashPipeline::kAhead;
  ClassTable classes(b.size());
  std::vector<std::uint32_t> class_of(b.size());
  {
    std::uint64_t ring[ahead];
    HashPipeline pipeline(b);
    const auto keep = [&](std::size_t j, std::uint64_t h) {
      ring[j % ahead] = h;
      classes.prefetch(h);
    };
    pipeline.prime(keep);
    for (std::uint32_t j = 0; j < b.size(); ++j) {
      const std::uint64_t h = ring[j % ahead];
      pipeline.step(j, keep);
      class_of[j] = classes.find_or_add(h, j, [&](std::uint32_t rep) { return equivalent(b[rep], b[j]); });
    }
  }

  {
    // For a, two stages more: element i + ahead/2 reads the slot its hash names (requested when the
    // hash was computed) and requests the value in b's array that slot names; element i + ahead/4
    // requests that value's block; element i is checked.
    std::uint64_t hashes[ahead];
    std::uint32_t likely[ahead];
    std::fill(likely, likely + ahead, ClassTable::kEmpty);
    HashPipeline pipeline(a);
    const auto keep = [&](std::size_t i, std::uint64_t h) {
      hashes[i % ahead] = h;
      classes.prefetch(h);
    };
    pipeline.prime(keep);
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      const std::uint64_t h = hashes[i % ahead];
      pipeline.step(i, keep);
      if (const std::size_t k = i + ahead / 2; k < a.size()) {
        likely[k % ahead] = classes.likely_rep(hashes[k % ahead]);
        if (likely[k % ahead] != ClassTable::kEmpty) prefetch(&b[likely[k % ahead]]);
      }
      if (const std::size_t k = i + ahead / 4; k < a.size() && likely[k % ahead] != ClassTable::kEmpty) {
        prefetch_payload(b[likely[k % ahead]]);
      }
      if (classes.flag(h, [&](std::uint32_t rep) { return equivalent(b[rep], a[i]); })) continue;
      out.only_a.push_back(i);
      if (stop_at_first) return out;
    }
  }

  const std::vector<std::uint8_t> matched = classes.flags_by_rep(b.size());
  for (std::uint32_t j = 0; j < b.size(); ++j) {
    if (matched[class_of[j]] != 0) continue;
    out.only_b.push_back(j);
    if (stop_at_first) return out;
  }
  return out;
}

}  // namespace detail

}  // namespace photonyx
