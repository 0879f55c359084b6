#include "core/lvs/compare.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/prefetch.hpp"
#include "core/common/repr.hpp"
#include "core/common/sequence_match.hpp"

namespace photonyx::lvs {

namespace {

// Up to this many keys on both sides a mapping is compared by scanning (and a 32-bit mask suffices).
constexpr std::size_t kSmallMapping = 16;

bool same_kind(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  return a.kind() != Kind::Opaque || a.opaque_type() == b.opaque_type();
}

// Walks both records with one path buffer that grows and shrinks with the depth, so that a path
// text is only materialised for a reported difference.
class Comparer {
 public:
  explicit Comparer(DiffResult& out) : out_(out), path_("root") {}

  void compare(const Value& ref, const Value& lay) {
    if (!same_kind(ref, lay)) {
      out_.type_changes.push_back(ChangeEntry{path_, ref, lay, steps_});
      return;
    }
    switch (ref.kind()) {
      case Kind::Mapping: compare_mappings(ref.as_mapping(), lay.as_mapping()); break;
      case Kind::Sequence: compare_sequences(ref.as_sequence(), lay.as_sequence()); break;
      default:
        if (!equivalent(ref, lay)) out_.values_changed.push_back(ChangeEntry{path_, ref, lay, steps_});
        break;
    }
  }

 private:
  // One level deeper for the life of the object: the path text and the step count.
  class Step {
   public:
    Step(Comparer& c, const Value& key) : path_(c.path_), steps_(c.steps_), size_(path_.size()) {
      ++steps_;
      path_ += "['";
      if (const std::string* text = key.if_text()) {
        path_ += *text;
      } else {
        path_ += key_text(key);
      }
      path_ += "']";
    }
    Step(Comparer& c, std::size_t position) : path_(c.path_), steps_(c.steps_), size_(path_.size()) {
      ++steps_;
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
      path_ += '[';
      path_.append(digits, end);
      path_ += ']';
    }
    ~Step() {
      path_.resize(size_);
      --steps_;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::string& path_;
    std::uint32_t& steps_;
    std::size_t size_;
  };

  void compare_mappings(const Mapping& ref, const Mapping& lay) {
    if (ref.size() <= kSmallMapping && lay.size() <= kSmallMapping) {
      compare_small_mappings(ref, lay);
    } else {
      compare_large_mappings(ref, lay);
    }
  }

  // Instance and net entries: a handful of keys, looked up by scanning; a bit mask remembers which
  // of the layout's keys the reference has.
  void compare_small_mappings(const Mapping& ref, const Mapping& lay) {
    std::uint32_t seen = 0;
    const auto entries_lay = lay.entries();
    for (const MappingEntry& e : ref) {
      const Step step(*this, e.key);
      const auto other = std::find_if(entries_lay.begin(), entries_lay.end(),
                                      [&](const MappingEntry& l) { return equivalent(l.key, e.key); });
      if (other == entries_lay.end()) {
        out_.dictionary_item_removed.push_back(KeyEntry{path_, steps_});
        continue;
      }
      seen |= 1U << (other - entries_lay.begin());
      compare(e.value, other->value);
    }
    for (std::size_t j = 0; j < lay.size(); ++j) {
      if ((seen >> j) & 1U) continue;
      const Step step(*this, lay.entries()[j].key);
      out_.dictionary_item_added.push_back(KeyEntry{path_, steps_});
    }
  }

  // `instances` of a large design: the reference's keys are looked up in one batch, and the values
  // of the pairs found are requested from memory a few pairs ahead of their comparison.
  void compare_large_mappings(const Mapping& ref, const Mapping& lay) {
    constexpr std::size_t ahead = detail::kPrefetchAhead;
    const std::vector<std::uint32_t> in_lay = lay.find_positions(ref.entries());
    std::vector<std::uint8_t> seen(lay.size(), 0);
    const auto entries_ref = ref.entries();
    const auto entries_lay = lay.entries();
    for (std::size_t i = 0; i < entries_ref.size(); ++i) {
      if (i + 2 * ahead < in_lay.size() && in_lay[i + 2 * ahead] != Mapping::npos) {
        detail::prefetch(&entries_lay[in_lay[i + 2 * ahead]]);
      }
      if (i + ahead < in_lay.size()) {
        detail::prefetch_payload(entries_ref[i + ahead].value);
        if (in_lay[i + ahead] != Mapping::npos) detail::prefetch_payload(entries_lay[in_lay[i + ahead]].value);
      }
      const Step step(*this, entries_ref[i].key);
      if (in_lay[i] == Mapping::npos) {
        out_.dictionary_item_removed.push_back(KeyEntry{path_, steps_});
        continue;
      }
      seen[in_lay[i]] = 1;
      compare(entries_ref[i].value, entries_lay[in_lay[i]].value);
    }
    for (std::size_t j = 0; j < entries_lay.size(); ++j) {
      if (seen[j] != 0) continue;
      const Step step(*this, entries_lay[j].key);
      out_.dictionary_item_added.push_back(KeyEntry{path_, steps_});
    }
  }

  void compare_sequences(const Sequence& ref, const Sequence& lay) {
    const detail::SequenceMismatch mismatch = detail::match_sequences(ref, lay, /*stop_at_first=*/false);
    for (const std::uint32_t i : mismatch.only_a) {
      const Step step(*this, i);
      out_.iterable_item_removed.push_back(ItemEntry{path_, ref[i], steps_});
    }
    for (const std::uint32_t j : mismatch.only_b) {
      const Step step(*this, j);
      out_.iterable_item_added.push_back(ItemEntry{path_, lay[j], steps_});
    }
  }

  DiffResult& out_;
  std::string path_;
  std::uint32_t steps_ = 0;
};

}  // namespace

bool DiffResult::empty() const noexcept {
  return dictionary_item_added.empty() && dictionary_item_removed.empty() && iterable_item_added.empty() &&
         iterable_item_removed.empty() && values_changed.empty() && type_changes.empty();
}

DiffResult compare_records(const Value& reference, const Value& layout) {
  DiffResult out;
  Comparer(out).compare(reference, layout);
  return out;
}

}  // namespace photonyx::lvs
