// Tree value: the nested value of the optical LVS check.
//
// A Value is what a YAML safe loader yields for one document, and the form of both LVS mapping
// records: absent (None), booleans, integers of any size, reals, texts, sequences, mappings that keep
// the order in which their keys were first inserted, and "opaque" scalars for the remaining kinds a
// safe loader can produce (timestamps, dates, binary data, sets), which records never look into.
//
// Texts are byte strings in generalised UTF-8 (core/common/utf8.hpp): every code point, lone
// surrogates included, encoded on its own, as Python's str.encode("utf-8", "surrogatepass") does.
// Byte order of two such texts is their code-point order, so std::string's comparison is the text
// order of the records. The core does not validate the encoding; the host produces it.
//
// Integers: held as int64 when they fit, otherwise as canonical decimal text ("-" for negatives, no
// leading zeros); one value has exactly one representation, so equality is exact.
//
// Reals: doubles. NaN is equal to itself (a record must equal itself; Python's nan != nan would make
// every record holding a NaN differ from its own copy), and 0.0 equals -0.0, as in Python.
//
// Mapping keys are Values too: a YAML file may use integers, booleans or null as keys. Keys are
// unique under `equivalent` (below); unlike a Python dict, the keys 1, 1.0 and true are three keys.
//
// Opaque values carry a type name and a canonical text chosen by the host (its Python str() form,
// so that a path step shows it as Python would); they equal only an opaque value of the same type
// name and text.
//
// Two equalities:
//   operator==   identical: same kinds, same scalars, sequences element by element in order,
//                mappings entry by entry in key order. What a test wants for exact output.
//   equivalent   the record comparison's equality: kinds must match (int 1, real 1.0 and true are
//                three different values), texts by their bytes, mappings by their key sets and the
//                values under each key whatever the key order, sequences as sets: each element of
//                either side has an equivalent element on the other side, in any position and
//                however often. equivalence_hash agrees with it: equivalent values hash equally.
//
// Moving a Value is cheap (40 bytes, no allocation); a moved-from Value is None. Small mappings scan
// their entries linearly; above a few entries a mapping keeps a hash index for look-ups.
// Recursion (copy, destruction, equality, hashing) goes as deep as the nesting of the value.
//
//   using namespace photonyx;
//   Mapping net;
//   net.insert_or_assign(Value::text("p1"), Value::text("a,o1"));
//   net.insert_or_assign(Value::text("p2"), Value::text("b,o1"));
//   Value record = Value::mapping(std::move(net));
//   const Value* p1 = record.as_mapping().find("p1");      // "a,o1"
//   bool same = equivalent(record, Value(record));         // true
// Equality and hashing are defined in equivalence.cpp, the displays (repr, describe) in repr.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace photonyx {

enum class Kind : std::uint8_t { None, Bool, Int, Real, Text, Sequence, Mapping, Opaque };

// A user-facing name of the kind with its article: "None", "a boolean", "an integer", "a real
// number", "a text", "a sequence", "a mapping", "an opaque value".
std::string_view kind_phrase(Kind kind) noexcept;

class Value;
struct MappingEntry;

namespace detail {
class HashIndex;
}

using Sequence = std::vector<Value>;

// Insertion-ordered mapping with unique keys.
class Mapping {
 public:
  using Entry = MappingEntry;

  Mapping() noexcept;
  ~Mapping();
  Mapping(const Mapping& other);
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(const Mapping& other);
  Mapping& operator=(Mapping&& other) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t n);
  // Removes every entry; keeps the storage, so that refilling a small mapping allocates nothing.
  void clear() noexcept;

  // Entries in key order. Keys cannot be changed through them; values through value_at.
  std::span<const Entry> entries() const noexcept;
  const Entry* begin() const noexcept;
  const Entry* end() const noexcept;
  Value& value_at(std::size_t position);

  // The value under `key`, or null. A string_view looks up a text key without building a Value.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view text_key) const;
  Value* find(std::string_view text_key);

  // Python dict assignment: a new key goes last; an existing key keeps its position and gets the
  // new value. The reference stays valid until the next insertion or sort.
  Value& insert_or_assign(Value key, Value value);
  // The same for a caller that gives up its key and value (a builder): each is moved once, straight
  // into its entry (`key` is left as it was when the mapping has it already), and a text key is
  // looked up by its bytes.
  Value& insert_or_assign_moved(Value&& key, Value&& value);

  // The mapping that insert_or_assign makes of `entries` in their order (a key given again keeps its
  // first position and takes the last value). Takes the vector's storage, and builds the index in
  // one pass: cheaper for a builder than keeping the index up to date entry by entry.
  static Mapping from_entries(std::vector<Entry>&& entries);

  // For each of `keys`, the position of the same key in this mapping, or npos. One call for many
  // keys, so that large mappings can overlap the memory waits of the look-ups.
  static constexpr std::uint32_t npos = 0xFFFFFFFFU;
  std::vector<std::uint32_t> find_positions(std::span<const Entry> keys) const;

  // Reorders the entries stably by key with `less(key_a, key_b)`. If `less` throws, the mapping is
  // left as it was.
  template <class Less>
  void stable_sort_by_key(Less less);

  // Puts the entry at position order[k] at position k. Throws ValueError unless `order` is a
  // permutation of 0..size()-1.
  void reorder(std::span<const std::uint32_t> order);

 private:
  std::ptrdiff_t position_of(const Value& key, std::uint64_t hash) const;
  std::ptrdiff_t position_of(std::string_view text_key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  std::unique_ptr<detail::HashIndex> index_;  // only above kIndexThreshold entries
};

// Opaque payload, shared between copies: it is never changed after creation.
struct OpaqueData {
  std::string type_name;
  std::string text;
};

class Value {
 public:
  Value() noexcept : tag_(Tag::None) {}
  ~Value() { destroy(); }
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  static Value none() noexcept { return Value(); }
  static Value boolean(bool b) noexcept;
  static Value integer(std::int64_t i) noexcept;
  // Decimal digits with an optional sign, e.g. "-123" or "+007" (the host passes Python's str() of
  // an int). Throws ValueError for anything else.
  static Value integer_from_decimal(std::string_view decimal);
  static Value real(double r) noexcept;
  static Value text(std::string t);
  static Value sequence(Sequence s = {});
  static Value mapping(Mapping m = {});
  static Value opaque(std::string type_name, std::string text);

  Kind kind() const noexcept;
  bool is_none() const noexcept { return tag_ == Tag::None; }
  bool is_text() const noexcept { return tag_ == Tag::Text; }
  bool is_sequence() const noexcept { return tag_ == Tag::Seq; }
  bool is_mapping() const noexcept { return tag_ == Tag::Map; }

  // Typed access; each throws TypeError naming the kind found when the kind differs.
  bool as_bool() const;
  std::optional<std::int64_t> as_int64() const;  // empty for an integer beyond int64
  std::string int_decimal() const;               // any integer, in canonical decimal
  double as_real() const;
  const std::string& as_text() const;
  const Sequence& as_sequence() const;
  Sequence& as_sequence();
  const Mapping& as_mapping() const;
  Mapping& as_mapping();
  const std::string& opaque_type() const;
  const std::string& opaque_text() const;

  // Makes this value the text `t` (which may view this value's own contents). From None, the bytes
  // are copied once, straight into place: a builder's way to fill a value it holds. Throws
  // std::bad_alloc and leaves the value as it was if the copy cannot be allocated.
  void set_text(std::string_view t);
  // Makes this value the mapping `m`, moved straight into place.
  void set_mapping(Mapping&& m) noexcept;

  // Access without throwing: null when the kind differs.
  const std::string* if_text() const noexcept { return tag_ == Tag::Text ? &text_ : nullptr; }
  const Sequence* if_sequence() const noexcept { return tag_ == Tag::Seq ? &sequence_ : nullptr; }
  Sequence* if_sequence() noexcept { return tag_ == Tag::Seq ? &sequence_ : nullptr; }
  const Mapping* if_mapping() const noexcept { return tag_ == Tag::Map ? &mapping_ : nullptr; }
  Mapping* if_mapping() noexcept { return tag_ == Tag::Map ? &mapping_ : nullptr; }

  // Internal representation, for the core's own algorithms (integers have two).
  enum class Tag : std::uint8_t { None, Bool, Int64, BigInt, Real, Text, Seq, Map, Opaque };
  Tag tag() const noexcept { return tag_; }
  std::int64_t small_int_unchecked() const noexcept { return int_; }
  const std::string& big_int_unchecked() const noexcept { return text_; }  // canonical decimal
  bool bool_unchecked() const noexcept { return bool_; }
  double real_unchecked() const noexcept { return real_; }
  const OpaqueData& opaque_unchecked() const noexcept { return *opaque_; }

 private:
  void destroy() noexcept;
  void construct_from(const Value& other);
  void construct_from(Value&& other) noexcept;
  [[noreturn]] void wrong_kind(Kind wanted) const;

  Tag tag_;
  union {
    bool bool_;
    std::int64_t int_;
    double real_;
    std::string text_;  // Text, and the decimal of a BigInt
    Sequence sequence_;
    Mapping mapping_;
    std::shared_ptr<const OpaqueData> opaque_;
  };
};

struct MappingEntry {
  // Constructors, not an aggregate, so that emplace_back(key, value) builds an entry in place
  // without C++20's parenthesised aggregate initialisation (which Clang 14 lacks).
  MappingEntry() = default;
  MappingEntry(Value&& k, Value&& v) noexcept : key(std::move(k)), value(std::move(v)) {}
  MappingEntry(const Value& k, const Value& v) : key(k), value(v) {}

  Value key;
  Value value;
};

bool operator==(const Value& a, const Value& b);
bool operator==(const Mapping& a, const Mapping& b);

bool equivalent(const Value& a, const Value& b);
std::uint64_t equivalence_hash(const Value& v);
// Same as equivalence_hash(Value::text(t)), without building the Value.
std::uint64_t text_hash(std::string_view t) noexcept;

// Writes repr(v) (core/common/repr.hpp, with the other displays), e.g. for test output.
std::ostream& operator<<(std::ostream& os, const Value& v);

// ---- inline definitions ----------------------------------------------------------------------

inline Value::Value(const Value& other) : tag_(Tag::None) { construct_from(other); }
inline Value::Value(Value&& other) noexcept : tag_(Tag::None) { construct_from(std::move(other)); }

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    construct_from(std::move(other));
  }
  return *this;
}

inline void Value::construct_from(Value&& other) noexcept {
  switch (other.tag_) {
    case Tag::None: break;
    case Tag::Bool: bool_ = other.bool_; break;
    case Tag::Int64: int_ = other.int_; break;
    case Tag::Real: real_ = other.real_; break;
    case Tag::Text:
    case Tag::BigInt: new (&text_) std::string(std::move(other.text_)); break;
    case Tag::Seq: new (&sequence_) Sequence(std::move(other.sequence_)); break;
    case Tag::Map: new (&mapping_) Mapping(std::move(other.mapping_)); break;
    case Tag::Opaque: new (&opaque_) std::shared_ptr<const OpaqueData>(std::move(other.opaque_)); break;
  }
  tag_ = other.tag_;
  other.destroy();
}

inline void Value::destroy() noexcept {
  switch (tag_) {
    case Tag::Text:
    case Tag::BigInt: text_.~basic_string(); break;
    case Tag::Seq: sequence_.~vector(); break;
    case Tag::Map: mapping_.~Mapping(); break;
    case Tag::Opaque: opaque_.~shared_ptr(); break;
    default: break;
  }
  tag_ = Tag::None;
}

inline Kind Value::kind() const noexcept {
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

inline std::span<const MappingEntry> Mapping::entries() const noexcept { return entries_; }
inline const MappingEntry* Mapping::begin() const noexcept { return entries_.data(); }
inline const MappingEntry* Mapping::end() const noexcept { return entries_.data() + entries_.size(); }
inline std::size_t Mapping::size() const noexcept { return entries_.size(); }

template <class Less>
void Mapping::stable_sort_by_key(Less less) {
  // Sorting positions leaves the entries untouched until the order is known, so a throwing `less`
  // changes nothing. A key is never compared with itself (see stable_sort_values).
  std::vector<std::uint32_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return a != b && less(entries_[a].key, entries_[b].key); });
  reorder(order);
}

}  // namespace photonyx
