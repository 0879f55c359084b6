/*
 * Implements a tree value that holds none, booleans, integers, reals, texts, sequences, mappings
 * or opaque data, with two equalities, a hash and text output. Strict equality keeps order and
 * count, while equivalence ignores mapping order and treats sequences as sets. Mapping lookup
 * rests on equivalence and its hash: small mappings are scanned, larger ones go through a hash
 * index that holds positions into the entry list. The index must therefore follow each change to
 * the entries, and the hash must follow each change to equivalence. The display functions at the
 * end produce Python-like text, which the kind errors raised by the accessors use too.
 */
#include "core/lvs/tree.hpp"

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
#include "core/lvs/hash_index.hpp"
#include "core/lvs/sequence_match.hpp"

namespace photonyx::lvs {

namespace {

// Below this many entries a linear scan beats hashing the key; net entries (two keys) and instance
// entries (one key) never pay for an index.
constexpr std::size_t kIndexThreshold = 8;

// Pairs of sequences with at most this many element pairs are matched element against element:
// cheaper than hashing for the small sequences records hold.
constexpr std::size_t kPairwiseLimit = 64;

// splitmix64's finaliser: a bijection that spreads every input bit over the output, so hashes can
// be combined by addition and taken modulo a power of two.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  // Each step can be undone: a right shift xored in loses no bits, and multiplying by an odd
  // constant is invertible modulo 2^64. Distinct inputs therefore stay distinct.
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

// NaN counts as equal to NaN so that equivalence is reflexive; otherwise a NaN key could never be
// found again. The plain comparison already makes 0.0 and -0.0 equal.
bool reals_equal(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

std::uint64_t real_hash(double r) noexcept {
  // NaNs differ in sign and payload bits yet are all equal here, so they share one hash instead of
  // hashing their bits.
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
  // Both branches must give the same sum for the same set of hashes, because equivalent sequences
  // can have different lengths and land on different sides of 32. Sorting and removing repeats
  // makes [1, 1, 2] and [2, 1] add up the same two terms.
  if (s.size() <= 32) {
    for (const Value& v : s) hashes.push_back(equivalence_hash(v));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::uint64_t h : hashes) sum += mix(h);
  } else {
    detail::HashIndex seen(s.size());
    for (const Value& v : s) {
      const std::uint64_t h = equivalence_hash(v);
      // Accepting any candidate makes an equal hash enough to count as a repeat, just as
      // std::unique does in the other branch. The position stored with the hash is never read, so
      // 0 serves for all.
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
    // Multiplying the value's hash makes the two roles differ: {a: b} and {b: a} give different
    // terms, and an entry whose key equals its value does not cancel to zero.
    sum += mix(equivalence_hash(e.key) ^ (equivalence_hash(e.value) * 0x9E3779B97F4A7C15ULL));
  }
  return mix(sum ^ kSeedMapping ^ m.size());
}

// Looking up in one direction is enough. The sizes are equal and the keys within a mapping are
// unique under equivalence, so distinct keys of a find distinct keys of b and none of b's is left
// over.
bool mappings_equivalent(const Mapping& a, const Mapping& b) {
  if (a.size() != b.size()) return false;
  for (const MappingEntry& e : a) {
    const Value* other = b.find(e.key);
    if (other == nullptr || !equivalent(e.value, *other)) return false;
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
  // A sign with nothing after it is rejected here along with the empty text, as are blanks,
  // underscores and decimal points.
  if (decimal.empty() || !std::all_of(decimal.begin(), decimal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  // The cap keeps one digit when all are zeros: "000" finds no other digit, so first becomes 2 and
  // "0" remains. "-007" becomes "-7", and "-0" loses its sign below.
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

  // Recursion stops by itself once the output is over the limit, because each nested call returns
  // at once. Closing brackets may still be appended after that, which does no harm since finish()
  // cuts the tail off.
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
    // Text of exactly limit_ bytes stays whole. One byte more and it is cut so that the dots fit
    // inside the limit: with a limit of 80, 77 bytes and "..." remain.
    if (out_.size() > limit_) {
      out_.resize(limit_ >= 3 ? limit_ - 3 : 0);
      out_ += "...";
    }
    return std::move(out_);
  }

 private:
  // The comparison is strict because the output has to pass the limit before finish() can tell a
  // cut text from one that just fits.
  bool full() const noexcept { return out_.size() > limit_; }

  // Python's quoting: single quotes unless the text holds a single quote and no double quote.
  // Control characters are escaped; lone surrogates (ED A0..BF xx) are shown as \udxxx because they
  // are no valid UTF-8 for a terminal.
  void write_text(const std::string& t) {
    const bool use_double = t.find('\'') != std::string::npos && t.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    out_ += quote;
    // Checking the limit for each character keeps a very long text from being escaped in full only
    // to be thrown away.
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
        // The second byte must lie in A0..BF, since ED followed by 80..9F starts an ordinary
        // character below U+D800. For ED A0 80 the code is 0xD000 | (0x20 << 6) | 0, which is
        // 0xD800.
        out_ += buf;
      } else if (c == 0xED && i + 2 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xE0) == 0xA0) {
        const unsigned code = 0xD000u | ((static_cast<unsigned char>(t[i + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(t[i + 2]) & 0x3Fu);
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out_ += buf;
        // The loop's own increment skips the third byte of the surrogate.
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
// The destructor and the moves are defined here, where HashIndex is a complete type, because
// destroying the owned index needs its full definition.
Mapping::~Mapping() = default;
Mapping::Mapping(Mapping&& other) noexcept = default;
Mapping& Mapping::operator=(Mapping&& other) noexcept = default;

// The index can be copied as it stands: it holds positions, not pointers, and the copied entries
// keep their order.
Mapping::Mapping(const Mapping& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<detail::HashIndex>(*other.index_) : nullptr) {}

Mapping& Mapping::operator=(const Mapping& other) {
  if (this != &other) {
    // The copy is finished before the old entries go. An exception while copying leaves this
    // mapping unchanged, and other may even be a mapping nested inside this one.
    Mapping copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Mapping::reserve(std::size_t n) {
  entries_.reserve(n);
  if (index_) index_->reserve(n);
}

// The position is not checked; it must be below the number of entries.
Value& Mapping::value_at(std::size_t position) { return entries_[position].value; }

// The hash matters only when an index exists, so callers may pass 0 without one. With an index,
// candidates are still compared by equivalence, because different keys can share a hash.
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

// Finds a text key without building a Value for it. This works only because equivalence_hash uses
// the same text_hash for texts; if the two differed, indexed mappings would miss their text keys.
// Keys of other kinds do not match, so "1" does not find the integer 1.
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

// An equivalent key that is already present keeps its place and its original key object; only the
// value is replaced. A new key goes to the end. The returned reference lasts until the entry list
// is next reallocated or reordered.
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
    // The entry is already appended, so its position is the new size minus one. Without this step
    // the indexed lookup would not see the new key.
    index_->insert(hash, static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kIndexThreshold) {
    // The ninth entry triggers the first build, which also covers the eight before it. From then
    // on insertions add to the index one by one.
    rebuild_index();
  }
  return entries_.back().value;
}

// order[i] is the old position of the entry that moves to place i: with {2, 0, 1}, entries a, b, c
// become c, a, b. It must name each position exactly once, because entries are moved out and a
// repeated position would yield a moved-from entry.
void Mapping::permute(const std::vector<std::uint32_t>& order) {
  std::vector<MappingEntry> sorted;
  sorted.reserve(entries_.size());
  for (const std::uint32_t p : order) sorted.push_back(std::move(entries_[p]));
  entries_.swap(sorted);
  // The index stores positions, which the reordering has just made stale.
  if (index_) rebuild_index();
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
  // The target must hold no live string, sequence, mapping or pointer, because placement new does
  // not destroy what was there. The tag is written last, so it never names a member whose copy
  // threw. Opaque data is immutable and therefore shared, not duplicated.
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

// Picks the one representation each integer may have, which equivalent() relies on when it
// compares tags first: whatever fits 64 bits becomes Int64, the rest keeps its canonical digits.
// 9223372036854775807 is stored as Int64, while 9223372036854775808 overflows from_chars and
// becomes BigInt.
Value Value::integer_from_decimal(std::string_view decimal) {
  std::string canonical = canonical_decimal(decimal);
  if (canonical.empty()) {
    throw ValueError("'" + std::string(decimal) + "' is no decimal integer (expected digits with an optional sign)");
  }
  std::int64_t small = 0;
  // from_chars takes no leading "+", which canonical_decimal has already removed.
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
  // The member is constructed before the tag changes, so the tag never claims a string that does
  // not exist yet. The other factories with non-trivial members follow the same order.
  new (&v.text_) std::string(std::move(t));
  v.tag_ = Tag::Text;
  return v;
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

Kind Value::kind() const noexcept {
  switch (tag_) {
    case Tag::None: return Kind::None;
    case Tag::Bool: return Kind::Bool;
    case Tag::Int64:
    case Tag::BigInt: return Kind::Int;
    case Tag::Real: return Kind::Real;
    case Tag::Text: return Kind::Text;
    case Tag::Seq: return Kind::Sequence;
    case Tag::Map: return Kind::Mapping;
    case Tag::Opaque: return Kind::Opaque;
  }
  return Kind::None;
}

void Value::wrong_kind(Kind wanted) const {
  throw TypeError("expected " + std::string(kind_phrase(wanted)) + ", got " + describe(*this));
}

bool Value::as_bool() const {
  if (tag_ != Tag::Bool) wrong_kind(Kind::Bool);
  return bool_;
}

// An empty result means an integer too large for 64 bits, not a wrong kind, which throws.
// int_decimal() serves both sizes.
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
  // Compares entry by entry, so key order counts: {a: 1, b: 2} and {b: 2, a: 1} differ here but
  // are equivalent.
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

// Equality that ignores mapping order as well as the order and repetition of sequence elements, at
// every depth: [1, 1, 2] is equivalent to [2, 1]. Unlike in Python, True, 1 and 1.0 are three
// different values, because their tags differ.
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
      // One mismatch on either side settles the answer, so the search stops there instead of
      // collecting them all.
      return detail::match_sequences(a.as_sequence(), b.as_sequence(), /*stop_at_first=*/true).empty();
    case Value::Tag::Map: return mappings_equivalent(a.as_mapping(), b.as_mapping());
    case Value::Tag::Opaque: return opaques_equal(a.opaque_unchecked(), b.opaque_unchecked());
  }
  return false;
}

std::uint64_t text_hash(std::string_view t) noexcept { return mix(bytes_hash(t) ^ kSeedText); }

// Equivalent values must get equal hashes, or indexed lookups and sequence matching would miss
// them. The reverse does not hold, so a hit needs confirming with equivalent(). A change to either
// function has to be matched in the other.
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
      // The rotation keeps type name and text apart: swapping them changes the hash, and two equal
      // strings do not cancel out.
      return mix(bytes_hash(o.type_name) ^ std::rotl(bytes_hash(o.text), 17) ^ kSeedOpaque);
    }
  }
  return 0;
}

namespace detail {

// Lists, in ascending order, the positions in each side whose element has no equivalent in the
// other. Counts are ignored: a = [1, 1, 2] and b = [2, 3] give only_a {0, 1} and only_b {1}. With
// stop_at_first at most one position is returned, so the result then tells only whether the sides
// match.
SequenceMismatch match_sequences(std::span<const Value> a, std::span<const Value> b, bool stop_at_first) {
  SequenceMismatch out;
  const auto has_equivalent_in = [](const Value& x, std::span<const Value> side) {
    return std::any_of(side.begin(), side.end(), [&](const Value& y) { return equivalent(x, y); });
  };

  // Eight against eight is 64 pairs and still compared directly; eight against nine is 72 and goes
  // through hashing. An empty side gives 0, so the hashed part below sees two non-empty sequences.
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

  // Bucket b into classes of equivalent elements, each named by its first position; look every
  // element of a up among the classes and mark the class it finds. Unmarked classes are b's own.
  HashIndex classes(b.size());
  std::vector<std::uint32_t> class_of(b.size());
  for (std::uint32_t j = 0; j < b.size(); ++j) {
    const std::uint64_t h = equivalence_hash(b[j]);
    std::uint32_t c = classes.find(h, [&](std::uint32_t rep) { return equivalent(b[rep], b[j]); });
    if (c == HashIndex::npos) {
      c = j;
      classes.insert(h, j);
    }
    // For b = [x, y, x] this yields 0, 1, 0. Repeats are not inserted, but each remembers its
    // class so that the last loop can report every position of an unmatched one.
    class_of[j] = c;
  }
  std::vector<bool> matched(b.size(), false);
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    const std::uint32_t c =
        classes.find(equivalence_hash(a[i]), [&](std::uint32_t rep) { return equivalent(b[rep], a[i]); });
    if (c != HashIndex::npos) {
      matched[c] = true;
      continue;
    }
    out.only_a.push_back(i);
    if (stop_at_first) return out;
  }
  for (std::uint32_t j = 0; j < b.size(); ++j) {
    // Only the first position of a class is ever marked, so later members have to look through
    // class_of.
    if (matched[class_of[j]]) continue;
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
  // The "+" is skipped because from_chars accepts only a minus sign: "1.5e+02" yields 2 and
  // "1.5e-05" yields -5.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out;
  // The sign is taken from the text rather than from a comparison with zero, so -0.0 is shown as
  // "-0.0".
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
      // For 0.00015 the digits are "15" and the exponent is -4, so three zeros go between "0." and
      // the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Too few digits for the integer part are padded with zeros: 1500.0 has digits "15" and
      // int_len 4, which gives "1500.0". The ".0" keeps a whole real distinguishable from an
      // integer. For 12.5 the digits "125" are split after two.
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
  // Unlike positional output, this form adds no ".0" to a single digit: 1e16 prints as "1e+16".
  // The exponent has at least two digits, as in "1.5e-05".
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

// Meant for error messages, so the shown value is capped at 80 bytes. Opaque text is wrapped as a
// text value first, which gives it quotes and escapes.
std::string describe(const Value& v) {
  if (v.is_none()) return "None";
  if (v.kind() == Kind::Opaque) return "a value of type " + v.opaque_type() + " (" + repr(Value::text(v.opaque_text()), 80) + ")";
  return std::string(kind_phrase(v.kind())) + " " + repr(v, 80);
}

// Texts come back without quotes or escapes and opaque values without their type name. Different
// keys can thus share a text, as the text "1" and the integer 1 do, so the result cannot identify
// a key.
std::string key_text(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Text: return v.as_text();
    case Value::Tag::Opaque: return v.opaque_text();
    default: return repr(v);
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << repr(v); }

}  // namespace photonyx::lvs
