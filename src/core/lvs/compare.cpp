#include "core/lvs/compare.hpp"

#include <charconv>
#include <string>

#include "core/lvs/sequence_match.hpp"

namespace photonyx::lvs {

namespace {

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
      out_.type_changes.push_back(ChangeEntry{path_, ref, lay});
      return;
    }
    switch (ref.kind()) {
      case Kind::Mapping: compare_mappings(ref.as_mapping(), lay.as_mapping()); break;
      case Kind::Sequence: compare_sequences(ref.as_sequence(), lay.as_sequence()); break;
      default:
        if (!equivalent(ref, lay)) out_.values_changed.push_back(ChangeEntry{path_, ref, lay});
        break;
    }
  }

 private:
  class Step {
   public:
    Step(std::string& path, const Value& key) : path_(path), size_(path.size()) {
      path_ += "['";
      if (const std::string* text = key.if_text()) {
        path_ += *text;
      } else {
        path_ += key_text(key);
      }
      path_ += "']";
    }
    Step(std::string& path, std::size_t position) : path_(path), size_(path.size()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
      path_ += '[';
      path_.append(digits, end);
      path_ += ']';
    }
    ~Step() { path_.resize(size_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::string& path_;
    std::size_t size_;
  };

  void compare_mappings(const Mapping& ref, const Mapping& lay) {
    for (const MappingEntry& e : ref) {
      const Step step(path_, e.key);
      if (const Value* other = lay.find(e.key)) {
        compare(e.value, *other);
      } else {
        out_.dictionary_item_removed.push_back(path_);
      }
    }
    for (const MappingEntry& e : lay) {
      if (ref.find(e.key) != nullptr) continue;
      const Step step(path_, e.key);
      out_.dictionary_item_added.push_back(path_);
    }
  }

  void compare_sequences(const Sequence& ref, const Sequence& lay) {
    const detail::SequenceMismatch mismatch = detail::match_sequences(ref, lay, /*stop_at_first=*/false);
    for (const std::uint32_t i : mismatch.only_a) {
      const Step step(path_, i);
      out_.iterable_item_removed.push_back(ItemEntry{path_, ref[i]});
    }
    for (const std::uint32_t j : mismatch.only_b) {
      const Step step(path_, j);
      out_.iterable_item_added.push_back(ItemEntry{path_, lay[j]});
    }
  }

  DiffResult& out_;
  std::string path_;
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
