/*
 * Implements the tagged union that holds one tree value and the insertion-ordered mapping that can
 * nest inside it. A Mapping keeps its entries in a vector; above kIndexThreshold entries a hash
 * index leads from key hashes to positions in that vector, so code that adds, moves or drops
 * entries has to keep the index in step. Look-ups use the index when there is one and scan the
 * entries otherwise. The Value factories start from None, fill the union and set the tag last, and
 * the typed accessors check that tag before they read the union.
 */
#include "core/common/value.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "core/common/errors.hpp"
#include "core/common/hash_index.hpp"
#include "core/common/prefetch.hpp"
#include "core/common/repr.hpp"

namespace photonyx {

namespace {

static_assert(sizeof(Value) == 40, "Value is meant to stay five words: records hold millions of them");

// Below this many entries a linear scan beats hashing the key; net entries (two keys) and instance
// entries (one key) never pay for an index.
constexpr std::size_t kIndexThreshold = 8;

// Canonical decimal: optional "-", then digits without leading zeros. Empty on bad input.
std::string canonical_decimal(std::string_view decimal) {
  bool negative = false;
  if (!decimal.empty() && (decimal.front() == '-' || decimal.front() == '+')) {
    negative = decimal.front() == '-';
    decimal.remove_prefix(1);
  }
  // A lone sign leaves an empty view here, and all_of accepts an empty range, hence the separate
  // test.
  if (decimal.empty() || !std::all_of(decimal.begin(), decimal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  // For a text of zeros only, find_first_not_of returns npos and the minimum keeps the last digit:
  // "000" becomes "0", while "+007" becomes "7".
  const std::size_t first = std::min(decimal.find_first_not_of('0'), decimal.size() - 1);
  decimal.remove_prefix(first);
  std::string out;
  // "-0" loses its sign, so that zero has a single form.
  if (negative && decimal != "0") out.push_back('-');
  out.append(decimal);
  return out;
}

}  // namespace

std::string_view kind_phrase(Kind kind) noexcept {
  switch (kind) {
    case Kind::None: return "None";
    case Kind::Bool: return "a boolean";
    case Kind::Int: return "an integer";
    case Kind::Real: return "a real number";
    case Kind::Text: return "a text";
    case Kind::Sequence: return "a sequence";
    case Kind::Mapping: return "a mapping";
    case Kind::Opaque: return "an opaque value";
  }
  // Reached only by a value that is none of the enumerators.
  return "an unknown value";
}

// ---- Mapping -----------------------------------------------------------------------------------

Mapping::Mapping() noexcept = default;
// Defaulted here and not in the header, where HashIndex is only declared: destroying the
// unique_ptr needs the complete type.
Mapping::~Mapping() = default;
Mapping::Mapping(Mapping&& other) noexcept = default;
Mapping& Mapping::operator=(Mapping&& other) noexcept = default;

// The index names entries by position, not by address, so a copy of it fits the copied entries
// without hashing any key again.
Mapping::Mapping(const Mapping& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<detail::HashIndex>(*other.index_) : nullptr) {}

Mapping& Mapping::operator=(const Mapping& other) {
  if (this != &other) {
    // The copy is finished before anything here changes, so a failed allocation leaves this
    // mapping as it was, and `other` may even be nested inside it.
    Mapping copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Creates no index, however large n is; that happens when an insertion passes the threshold.
void Mapping::reserve(std::size_t n) {
  entries_.reserve(n);
  if (index_) index_->reserve(n);
}

void Mapping::clear() noexcept {
  entries_.clear();
  // Its positions would name entries that are gone. A refilled mapping scans again until it passes
  // the threshold.
  index_.reset();
}

// The position is not checked and must be below size().
Value& Mapping::value_at(std::size_t position) { return entries_[position].value; }

// `hash` is read only when there is an index and must then be equivalence_hash(key); without one,
// callers pass 0. Returns -1 when the key is missing.
std::ptrdiff_t Mapping::position_of(const Value& key, std::uint64_t hash) const {
  if (index_) {
    // Different keys can share a hash, so each candidate is compared in full.
    const std::uint32_t p =
        index_->find(hash, [&](std::uint32_t candidate) { return equivalent(entries_[candidate].key, key); });
    return p == detail::HashIndex::npos ? -1 : static_cast<std::ptrdiff_t>(p);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (equivalent(entries_[i].key, key)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::ptrdiff_t Mapping::position_of(std::string_view text_key) const {
  // A BigInt key keeps its digits in the same union member, but if_text gives null for it, so the
  // text of a number never finds the number.
  const auto is_key = [&](const Value& k) {
    const std::string* t = k.if_text();
    return t != nullptr && *t == text_key;
  };
  if (index_) {
    const std::uint32_t p =
        index_->find(text_hash(text_key), [&](std::uint32_t candidate) { return is_key(entries_[candidate].key); });
    return p == detail::HashIndex::npos ? -1 : static_cast<std::ptrdiff_t>(p);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (is_key(entries_[i].key)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const Value* Mapping::find(const Value& key) const {
  // Hashing a key visits its whole contents, which a linear scan has no use for.
  const std::ptrdiff_t p = position_of(key, index_ ? equivalence_hash(key) : 0);
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].value;
}

Value* Mapping::find(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

const Value* Mapping::find(std::string_view text_key) const {
  const std::ptrdiff_t p = position_of(text_key);
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].value;
}

Value* Mapping::find(std::string_view text_key) { return const_cast<Value*>(std::as_const(*this).find(text_key)); }

Value& Mapping::insert_or_assign(Value key, Value value) {
  const bool indexed = index_ != nullptr;
  const std::uint64_t hash = indexed ? equivalence_hash(key) : 0;
  // The hash serves both this look-up and the index insertion further down, so a new key is hashed
  // once.
  const std::ptrdiff_t p = position_of(key, hash);
  if (p >= 0) {
    Value& slot = entries_[static_cast<std::size_t>(p)].value;
    slot = std::move(value);
    return slot;
  }
  entries_.push_back(MappingEntry{std::move(key), std::move(value)});
  if (indexed) {
    index_->insert(hash, static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back().value;
}

Value& Mapping::insert_or_assign_moved(Value&& key, Value&& value) {
  const bool indexed = index_ != nullptr;
  // Points into `key`, so it must not be used once the key has been moved into its entry.
  const std::string* text = key.if_text();
  std::uint64_t hash = 0;
  std::ptrdiff_t p = -1;
  if (text == nullptr) {
    if (indexed) hash = equivalence_hash(key);
    p = position_of(key, hash);
  } else {
    // A text key equals only a text of the same bytes; text_hash is its equivalence_hash.
    const auto is_key = [&](const Value& k) {
      const std::string* t = k.if_text();
      return t != nullptr && *t == *text;
    };
    if (indexed) {
      hash = text_hash(*text);
      const std::uint32_t found =
          index_->find(hash, [&](std::uint32_t candidate) { return is_key(entries_[candidate].key); });
      if (found != detail::HashIndex::npos) p = static_cast<std::ptrdiff_t>(found);
    } else {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (is_key(entries_[i].key)) {
          p = static_cast<std::ptrdiff_t>(i);
          break;
        }
      }
    }
  }
  // The key has not been moved yet at this point; only the value is taken when the key exists
  // already.
  if (p >= 0) {
    Value& slot = entries_[static_cast<std::size_t>(p)].value;
    slot = std::move(value);
    return slot;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (indexed) {
    index_->insert(hash, static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back().value;
}

Mapping Mapping::from_entries(std::vector<MappingEntry>&& entries) {
  Mapping m;
  m.entries_ = std::move(entries);
  const std::size_t n = m.entries_.size();
  bool repeated = false;
  // Up to 8 entries need at most 28 comparisons of pairs, and no index is kept for them.
  if (n <= kIndexThreshold) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = equivalent(m.entries_[j].key, m.entries_[i].key);
    }
  } else {
    // The look-ups of consecutive keys do not depend on each other: with the slots asked for ahead
    // of use, their memory waits overlap.
    auto index = std::make_unique<detail::HashIndex>(n);
    std::vector<std::uint64_t> hashes(n);
    // All hashes are computed up front because the prefetch needs the hash of a key that comes
    // later.
    for (std::size_t i = 0; i < n; ++i) hashes[i] = equivalence_hash(m.entries_[i].key);
    for (std::size_t i = 0; i < n && !repeated; ++i) {
      if (i + detail::kPrefetchAhead < n) index->prefetch(hashes[i + detail::kPrefetchAhead]);
      const Value& key = m.entries_[i].key;
      const std::uint64_t hash = hashes[i];
      // Looked up before it is inserted, so a key can match only an earlier one; the first repeat
      // ends the loop.
      repeated = index->find(hash, [&](std::uint32_t candidate) {
        return equivalent(m.entries_[candidate].key, key);
      }) != detail::HashIndex::npos;
      if (!repeated) index->insert(hash, static_cast<std::uint32_t>(i));
    }
    if (!repeated) m.index_ = std::move(index);
  }
  // Nothing has been moved out of the entries so far, so they can be replayed from the start. The
  // keys a, b, a with the values 1, 2, 3 become a: 3, b: 2. The partial index is dropped, and m
  // builds its own if enough distinct keys remain.
  if (repeated) {
    // Rare: a key given twice. Insert one by one, as the definition says.
    std::vector<MappingEntry> given = std::move(m.entries_);
    m.entries_.clear();
    for (MappingEntry& e : given) m.insert_or_assign_moved(std::move(e.key), std::move(e.value));
  }
  return m;
}

void Mapping::reorder(std::span<const std::uint32_t> order) {
  // Checked, since a position given twice would leave a moved-from (None) key behind.
  std::vector<bool> seen(entries_.size(), false);
  // With equal lengths, no position out of range and none repeated, each position must occur
  // exactly once.
  bool permutation = order.size() == entries_.size();
  for (std::size_t k = 0; permutation && k < order.size(); ++k) {
    // The range test has to come first, since it guards the access to seen.
    permutation = order[k] < entries_.size() && !seen[order[k]];
    if (permutation) seen[order[k]] = true;
  }
  if (!permutation) throw ValueError("Mapping::reorder needs a permutation of the entry positions");

  std::vector<MappingEntry> sorted;
  sorted.reserve(entries_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + detail::kPrefetchAhead < order.size()) detail::prefetch(&entries_[order[k + detail::kPrefetchAhead]]);
    sorted.push_back(std::move(entries_[order[k]]));
  }
  entries_.swap(sorted);
  if (index_) {
    // The keys did not change, only their positions: renumber the index instead of rehashing.
    std::vector<std::uint32_t> new_position(order.size());
    // `order` leads from new to old positions, while the index needs old to new, the inverse. For
    // order {2, 0, 1} this gives {1, 2, 0}: the entry once at 2 is now at 0.
    for (std::size_t k = 0; k < order.size(); ++k) new_position[order[k]] = static_cast<std::uint32_t>(k);
    index_->remap(new_position);
  }
}

std::vector<std::uint32_t> Mapping::find_positions(std::span<const MappingEntry> keys) const {
  std::vector<std::uint32_t> out(keys.size(), npos);
  if (!index_) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The hash is ignored without an index, so 0 will do. A key that is not found keeps the npos
      // that `out` was filled with.
      const std::ptrdiff_t p = position_of(keys[i].key, 0);
      if (p >= 0) out[i] = static_cast<std::uint32_t>(p);
    }
    return out;
  }
  // Three steps in flight: the index slot of a key far ahead, the entry that slot most likely names
  // for a key nearer, and the verified look-up of the current key.
  constexpr std::size_t ahead = detail::kPrefetchAhead;
  std::vector<std::uint64_t> hashes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) hashes[i] = equivalence_hash(keys[i].key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 2 * ahead < keys.size()) index_->prefetch(hashes[i + 2 * ahead]);
    if (i + ahead < keys.size()) {
      // peek gives an unverified guess, good enough for a prefetch but not for a result.
      const std::uint32_t likely = index_->peek(hashes[i + ahead]);
      if (likely != detail::HashIndex::npos) detail::prefetch(&entries_[likely]);
    }
    const Value& key = keys[i].key;
    // A miss stores HashIndex::npos as it is, so that constant and Mapping::npos have to be the
    // same value.
    out[i] = index_->find(hashes[i], [&](std::uint32_t candidate) { return equivalent(entries_[candidate].key, key); });
  }
  return out;
}

// Expects the keys to be unique, as none is looked up before it is inserted. The new index is
// built aside, so the mapping keeps its old state if hashing or allocating throws.
void Mapping::rebuild_index() {
  auto index = std::make_unique<detail::HashIndex>(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index->insert(equivalence_hash(entries_[i].key), static_cast<std::uint32_t>(i));
  }
  index_ = std::move(index);
}

// ---- Value -------------------------------------------------------------------------------------

void Value::construct_from(const Value& other) {
  switch (other.tag_) {
    case Tag::None: break;
    case Tag::Bool: bool_ = other.bool_; break;
    case Tag::Int64: int_ = other.int_; break;
    case Tag::Real: real_ = other.real_; break;
    case Tag::Text:
    case Tag::BigInt: new (&text_) std::string(other.text_); break;
    case Tag::Seq: new (&sequence_) Sequence(other.sequence_); break;
    case Tag::Map: new (&mapping_) Mapping(other.mapping_); break;
    case Tag::Opaque: new (&opaque_) std::shared_ptr<const OpaqueData>(other.opaque_); break;
  }
  tag_ = other.tag_;
}

Value Value::boolean(bool b) noexcept {
  Value v;
  // Plain assignment is enough for bool, integer and double; the class-type members need placement
  // new to begin their lifetime.
  v.bool_ = b;
  v.tag_ = Tag::Bool;
  return v;
}

Value Value::integer(std::int64_t i) noexcept {
  Value v;
  v.int_ = i;
  v.tag_ = Tag::Int64;
  return v;
}

Value Value::integer_from_decimal(std::string_view decimal) {
  std::string canonical = canonical_decimal(decimal);
  if (canonical.empty()) {
    throw ValueError("'" + std::string(decimal) + "' is no decimal integer (expected digits with an optional sign)");
  }
  std::int64_t small = 0;
  // from_chars takes a "-" but no "+", which canonical_decimal has removed. 9223372036854775807
  // still fits; 9223372036854775808 is reported as out of range and stays text as a BigInt.
  const auto [end, error] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), small);
  if (error == std::errc() && end == canonical.data() + canonical.size()) return integer(small);
  Value v;
  new (&v.text_) std::string(std::move(canonical));
  v.tag_ = Tag::BigInt;
  return v;
}

Value Value::real(double r) noexcept {
  Value v;
  v.real_ = r;
  v.tag_ = Tag::Real;
  return v;
}

Value Value::text(std::string t) {
  Value v;
  new (&v.text_) std::string(std::move(t));
  v.tag_ = Tag::Text;
  return v;
}

void Value::set_text(std::string_view t) {
  if (tag_ == Tag::None) {
    // The tag changes only after the string exists, so a failed allocation leaves None.
    new (&text_) std::string(t);
    tag_ = Tag::Text;
  } else if (tag_ == Tag::Text || tag_ == Tag::BigInt) {
    text_.assign(t.data(), t.size());  // copes with `t` viewing the old text
    // Set after the assignment, so that a BigInt remains one if that throws.
    tag_ = Tag::Text;
  } else {
    Value copy;  // `t` may view what this value holds
    copy.set_text(t);
    *this = std::move(copy);
  }
}

void Value::set_mapping(Mapping&& m) noexcept {
  // Assigning to the live mapping spares the destroy and rebuild that another kind needs.
  if (tag_ == Tag::Map) {
    mapping_ = std::move(m);
    return;
  }
  // The old payload is gone before `m` is read, so `m` must not be part of it.
  destroy();
  new (&mapping_) Mapping(std::move(m));
  tag_ = Tag::Map;
}

Value Value::sequence(Sequence s) {
  Value v;
  new (&v.sequence_) Sequence(std::move(s));
  v.tag_ = Tag::Seq;
  return v;
}

Value Value::mapping(Mapping m) {
  Value v;
  new (&v.mapping_) Mapping(std::move(m));
  v.tag_ = Tag::Map;
  return v;
}

Value Value::opaque(std::string type_name, std::string text) {
  Value v;
  // Type name and text sit behind one shared pointer, so copying an opaque value copies no
  // strings.
  new (&v.opaque_) std::shared_ptr<const OpaqueData>(
      std::make_shared<const OpaqueData>(OpaqueData{std::move(type_name), std::move(text)}));
  v.tag_ = Tag::Opaque;
  return v;
}

void Value::wrong_kind(Kind wanted) const {
  throw TypeError("expected " + std::string(kind_phrase(wanted)) + ", got " + describe(*this));
}

bool Value::as_bool() const {
  // wrong_kind never returns, so the union member is read only when the tag says it is the live
  // one. The accessors below rely on the same order.
  if (tag_ != Tag::Bool) wrong_kind(Kind::Bool);
  return bool_;
}

// An empty result means an integer outside the int64 range; a value that is no integer throws
// instead.
std::optional<std::int64_t> Value::as_int64() const {
  if (tag_ == Tag::Int64) return int_;
  if (tag_ != Tag::BigInt) wrong_kind(Kind::Int);
  return std::nullopt;
}

std::string Value::int_decimal() const {
  // to_string writes the same form as the stored text of a BigInt: no plus sign and no leading
  // zeros.
  if (tag_ == Tag::Int64) return std::to_string(int_);
  if (tag_ != Tag::BigInt) wrong_kind(Kind::Int);
  return text_;
}

double Value::as_real() const {
  // Nothing is converted: an integer throws here too.
  if (tag_ != Tag::Real) wrong_kind(Kind::Real);
  return real_;
}

const std::string& Value::as_text() const {
  // The test is for Text alone, since a BigInt also lives in text_ but is an integer.
  if (tag_ != Tag::Text) wrong_kind(Kind::Text);
  return text_;
}

const Sequence& Value::as_sequence() const {
  if (tag_ != Tag::Seq) wrong_kind(Kind::Sequence);
  return sequence_;
}

Sequence& Value::as_sequence() {
  if (tag_ != Tag::Seq) wrong_kind(Kind::Sequence);
  return sequence_;
}

const Mapping& Value::as_mapping() const {
  if (tag_ != Tag::Map) wrong_kind(Kind::Mapping);
  return mapping_;
}

// The reference leads into this value's own storage, so it must not be used after the value has
// changed kind or been destroyed.
Mapping& Value::as_mapping() {
  if (tag_ != Tag::Map) wrong_kind(Kind::Mapping);
  return mapping_;
}

// The string belongs to the shared payload, so the reference holds as long as some copy of this
// value keeps that payload.
const std::string& Value::opaque_type() const {
  if (tag_ != Tag::Opaque) wrong_kind(Kind::Opaque);
  return opaque_->type_name;
}

const std::string& Value::opaque_text() const {
  if (tag_ != Tag::Opaque) wrong_kind(Kind::Opaque);
  return opaque_->text;
}

}  // namespace photonyx
