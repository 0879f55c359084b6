#include "core/common/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include "core/common/errors.hpp"
#include "core/common/hash_index.hpp"
#include "core/common/prefetch.hpp"
#include "core/common/sequence_match.hpp"

namespace photonyx {

namespace {

static_assert(sizeof(Value) == 40, "Value is meant to stay five words: records hold millions of them");

// Below this many entries a linear scan beats hashing the key; net entries (two keys) and instance
// entries (one key) never pay for an index.
constexpr std::size_t kIndexThreshold = 8;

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

// Canonical decimal: optional "-", then digits without leading zeros. Empty on bad input.
std::string canonical_decimal(std::string_view decimal) {
  bool negative = false;
  if (!decimal.empty() && (decimal.front() == '-' || decimal.front() == '+')) {
    negative = decimal.front() == '-';
    decimal.remove_prefix(1);
  }
  if (decimal.empty() || !std::all_of(decimal.begin(), decimal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  const std::size_t first = std::min(decimal.find_first_not_of('0'), decimal.size() - 1);
  decimal.remove_prefix(first);
  std::string out;
  if (negative && decimal != "0") out.push_back('-');
  out.append(decimal);
  return out;
}

// Writes a Python-like repr, giving up once `limit` characters are exceeded.
class ReprWriter {
 public:
  explicit ReprWriter(std::size_t limit) : limit_(limit) {}

  void write(const Value& v) {
    if (full()) return;
    switch (v.tag()) {
      case Value::Tag::None: out_ += "None"; break;
      case Value::Tag::Bool: out_ += v.bool_unchecked() ? "True" : "False"; break;
      case Value::Tag::Int64: out_ += std::to_string(v.small_int_unchecked()); break;
      case Value::Tag::BigInt: out_ += v.big_int_unchecked(); break;
      case Value::Tag::Real: out_ += python_float_repr(v.real_unchecked()); break;
      case Value::Tag::Text: write_text(v.as_text()); break;
      case Value::Tag::Seq: {
        out_ += '[';
        bool first = true;
        for (const Value& e : v.as_sequence()) {
          if (full()) break;
          if (!first) out_ += ", ";
          first = false;
          write(e);
        }
        out_ += ']';
        break;
      }
      case Value::Tag::Map: {
        out_ += '{';
        bool first = true;
        for (const MappingEntry& e : v.as_mapping()) {
          if (full()) break;
          if (!first) out_ += ", ";
          first = false;
          write(e.key);
          out_ += ": ";
          write(e.value);
        }
        out_ += '}';
        break;
      }
      case Value::Tag::Opaque: {
        const OpaqueData& o = v.opaque_unchecked();
        out_ += o.type_name;
        out_ += '(';
        out_ += o.text;
        out_ += ')';
        break;
      }
    }
  }

  std::string finish() && {
    if (out_.size() > limit_) {
      out_.resize(limit_ >= 3 ? limit_ - 3 : 0);
      out_ += "...";
    }
    return std::move(out_);
  }

 private:
  bool full() const noexcept { return out_.size() > limit_; }

  // Python's quoting: single quotes unless the text holds a single quote and no double quote.
  // Control characters are escaped; lone surrogates (ED A0..BF xx) are shown as \udxxx because they
  // are no valid UTF-8 for a terminal.
  void write_text(const std::string& t) {
    const bool use_double = t.find('\'') != std::string::npos && t.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    out_ += quote;
    for (std::size_t i = 0; i < t.size() && !full(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      char buf[16];
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c == '\n') {
        out_ += "\\n";
      } else if (c == '\r') {
        out_ += "\\r";
      } else if (c == '\t') {
        out_ += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out_ += buf;
      } else if (c == 0xED && i + 2 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xE0) == 0xA0) {
        const unsigned code = 0xD000u | ((static_cast<unsigned char>(t[i + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(t[i + 2]) & 0x3Fu);
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out_ += buf;
        i += 2;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += quote;
  }

  std::size_t limit_;
  std::string out_;
};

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
  return "an unknown value";
}

// ---- Mapping -----------------------------------------------------------------------------------

Mapping::Mapping() noexcept = default;
Mapping::~Mapping() = default;
Mapping::Mapping(Mapping&& other) noexcept = default;
Mapping& Mapping::operator=(Mapping&& other) noexcept = default;

Mapping::Mapping(const Mapping& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<detail::HashIndex>(*other.index_) : nullptr) {}

Mapping& Mapping::operator=(const Mapping& other) {
  if (this != &other) {
    Mapping copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Mapping::reserve(std::size_t n) {
  entries_.reserve(n);
  if (index_) index_->reserve(n);
}

void Mapping::clear() noexcept {
  entries_.clear();
  index_.reset();
}

Value& Mapping::value_at(std::size_t position) { return entries_[position].value; }

std::ptrdiff_t Mapping::position_of(const Value& key, std::uint64_t hash) const {
  if (index_) {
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
  if (n <= kIndexThreshold) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = equivalent(m.entries_[j].key, m.entries_[i].key);
    }
  } else {
    // The look-ups of consecutive keys do not depend on each other: with the slots asked for ahead
    // of use, their memory waits overlap.
    auto index = std::make_unique<detail::HashIndex>(n);
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = equivalence_hash(m.entries_[i].key);
    for (std::size_t i = 0; i < n && !repeated; ++i) {
      if (i + detail::kPrefetchAhead < n) index->prefetch(hashes[i + detail::kPrefetchAhead]);
      const Value& key = m.entries_[i].key;
      const std::uint64_t hash = hashes[i];
      repeated = index->find(hash, [&](std::uint32_t candidate) { return equivalent(m.entries_[candidate].key, key); }) !=
                 detail::HashIndex::npos;
      if (!repeated) index->insert(hash, static_cast<std::uint32_t>(i));
    }
    if (!repeated) m.index_ = std::move(index);
  }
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
  bool permutation = order.size() == entries_.size();
  for (std::size_t k = 0; permutation && k < order.size(); ++k) {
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
    for (std::size_t k = 0; k < order.size(); ++k) new_position[order[k]] = static_cast<std::uint32_t>(k);
    index_->remap(new_position);
  }
}

std::vector<std::uint32_t> Mapping::find_positions(std::span<const MappingEntry> keys) const {
  std::vector<std::uint32_t> out(keys.size(), npos);
  if (!index_) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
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
      const std::uint32_t likely = index_->peek(hashes[i + ahead]);
      if (likely != detail::HashIndex::npos) detail::prefetch(&entries_[likely]);
    }
    const Value& key = keys[i].key;
    out[i] = index_->find(hashes[i], [&](std::uint32_t candidate) { return equivalent(entries_[candidate].key, key); });
  }
  return out;
}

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
    new (&text_) std::string(t);
    tag_ = Tag::Text;
  } else if (tag_ == Tag::Text || tag_ == Tag::BigInt) {
    text_.assign(t.data(), t.size());  // copes with `t` viewing the old text
    tag_ = Tag::Text;
  } else {
    Value copy;  // `t` may view what this value holds
    copy.set_text(t);
    *this = std::move(copy);
  }
}

void Value::set_mapping(Mapping&& m) noexcept {
  if (tag_ == Tag::Map) {
    mapping_ = std::move(m);
    return;
  }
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
  new (&v.opaque_) std::shared_ptr<const OpaqueData>(
      std::make_shared<const OpaqueData>(OpaqueData{std::move(type_name), std::move(text)}));
  v.tag_ = Tag::Opaque;
  return v;
}

void Value::wrong_kind(Kind wanted) const {
  throw TypeError("expected " + std::string(kind_phrase(wanted)) + ", got " + describe(*this));
}

bool Value::as_bool() const {
  if (tag_ != Tag::Bool) wrong_kind(Kind::Bool);
  return bool_;
}

std::optional<std::int64_t> Value::as_int64() const {
  if (tag_ == Tag::Int64) return int_;
  if (tag_ != Tag::BigInt) wrong_kind(Kind::Int);
  return std::nullopt;
}

std::string Value::int_decimal() const {
  if (tag_ == Tag::Int64) return std::to_string(int_);
  if (tag_ != Tag::BigInt) wrong_kind(Kind::Int);
  return text_;
}

double Value::as_real() const {
  if (tag_ != Tag::Real) wrong_kind(Kind::Real);
  return real_;
}

const std::string& Value::as_text() const {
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

Mapping& Value::as_mapping() {
  if (tag_ != Tag::Map) wrong_kind(Kind::Mapping);
  return mapping_;
}

const std::string& Value::opaque_type() const {
  if (tag_ != Tag::Opaque) wrong_kind(Kind::Opaque);
  return opaque_->type_name;
}

const std::string& Value::opaque_text() const {
  if (tag_ != Tag::Opaque) wrong_kind(Kind::Opaque);
  return opaque_->text;
}

// ---- equality and hashing ----------------------------------------------------------------------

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

}  // namespace

namespace detail {

SequenceMismatch match_sequences(std::span<const Value> a, std::span<const Value> b, bool stop_at_first) {
  SequenceMismatch out;
  const auto has_equivalent_in = [](const Value& x, std::span<const Value> side) {
    return std::any_of(side.begin(), side.end(), [&](const Value& y) { return equivalent(x, y); });
  };

  if (a.size() * b.size() <= kPairwiseLimit) {
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      if (has_equivalent_in(a[i], b)) continue;
      out.only_a.push_back(i);
      if (stop_at_first) return out;
    }
    for (std::uint32_t j = 0; j < b.size(); ++j) {
      if (has_equivalent_in(b[j], a)) continue;
      out.only_b.push_back(j);
      if (stop_at_first) return out;
    }
    return out;
  }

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

// ---- display -----------------------------------------------------------------------------------

std::string python_float_repr(double r) {
  if (std::isnan(r)) return "nan";
  if (std::isinf(r)) return r > 0 ? "inf" : "-inf";

  // Shortest round-trip digits come from to_chars; Python's repr then places the point itself:
  // positional notation for decimal exponents -4..15, scientific otherwise.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  out += exp_buf;
  return out;
}

std::string repr(const Value& v, std::size_t max_length) {
  ReprWriter writer(max_length);
  writer.write(v);
  return std::move(writer).finish();
}

std::string describe(const Value& v) {
  if (v.is_none()) return "None";
  if (v.kind() == Kind::Opaque) return "a value of type " + v.opaque_type() + " (" + repr(Value::text(v.opaque_text()), 80) + ")";
  return std::string(kind_phrase(v.kind())) + " " + repr(v, 80);
}

std::string key_text(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return v.as_text();
    case Value::Tag::Opaque: return v.opaque_text();
    default: return repr(v);
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << repr(v); }

}  // namespace photonyx
