// libFuzzer target over the check's reference pipeline, as optical_lvs runs it on a file's bytes:
// the YAML reader (with the marks the error messages use), the reference normalisation, the record
// comparison, and the sorts. Any input may be refused with the core's typed errors; what it must
// never do is crash, leak, read out of bounds or break these invariants:
//   - a tree equals, is equivalent to and hashes like its copy;
//   - comparing a value with itself, or with its copy, finds nothing;
//   - comparing b with a mirrors comparing a with b (added and removed swap, old and new swap);
//   - a sort that throws leaves its input as it was; one that does not keeps its elements.
// A violation aborts (__builtin_trap), which libFuzzer reports with the input.
//
//   scripts/test.sh builds it with Clang (cmake -DPHOTONYX_FUZZ=ON) and runs it for a minute over
//   the seeds tests/fuzz/seed_corpus.py writes from the tests' YAML documents.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/order.hpp"
#include "core/common/repr.hpp"
#include "core/common/value.hpp"
#include "core/lvs/compare.hpp"
#include "core/lvs/ref_netlist.hpp"
#include "core/yaml/reader.hpp"

namespace {

using namespace photonyx;
using lvs::DiffResult;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

void same_as_copy(const Value& v) {
  const Value copy = v;
  require(copy == v, "a copy is identical");
  require(equivalent(copy, v) && equivalent(v, copy), "a copy is equivalent");
  require(equivalence_hash(copy) == equivalence_hash(v), "a copy hashes alike");
}

// Each entry of a category as one text: its path, then the values it carries.
std::vector<std::string> texts(const std::vector<lvs::KeyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + "#" + std::to_string(e.steps));
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> texts(const std::vector<lvs::ItemEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + "#" + std::to_string(e.steps) + "=" + repr(e.value));
  return out;  // in their own side's order, which does not depend on the direction
}
std::vector<std::string> texts(const std::vector<lvs::ChangeEntry>& entries, bool swapped) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const Value& first = swapped ? e.new_value : e.old_value;
    const Value& second = swapped ? e.old_value : e.new_value;
    out.push_back(e.path + "#" + std::to_string(e.steps) + "=" + repr(first) + "->" + repr(second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void mirrored(const Value& a, const Value& b) {
  const DiffResult ab = lvs::compare_records(a, b);
  const DiffResult ba = lvs::compare_records(b, a);
  require(texts(ab.dictionary_item_added) == texts(ba.dictionary_item_removed), "added keys mirror removed keys");
  require(texts(ab.dictionary_item_removed) == texts(ba.dictionary_item_added), "removed keys mirror added keys");
  require(texts(ab.iterable_item_added) == texts(ba.iterable_item_removed), "added items mirror removed items");
  require(texts(ab.iterable_item_removed) == texts(ba.iterable_item_added), "removed items mirror added items");
  require(texts(ab.values_changed, false) == texts(ba.values_changed, true), "changed values mirror");
  require(texts(ab.type_changes, false) == texts(ba.type_changes, true), "changed types mirror");
}

void nothing_differs_from_itself(const Value& v) {
  require(lvs::compare_records(v, v).empty(), "a value does not differ from itself");
  require(lvs::compare_records(v, Value(v)).empty(), "a value does not differ from its copy");
}

// The elements of `a` and `b` are the same, counted with operator== (small sequences only).
bool same_elements(const Sequence& a, const Sequence& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size(), false);
  for (const Value& x : a) {
    bool found = false;
    for (std::size_t j = 0; j < b.size() && !found; ++j) {
      if (!used[j] && b[j] == x) used[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

void sorts_keep_their_promises(const Value& v) {
  if (const Sequence* s = v.if_sequence(); s != nullptr && s->size() <= 256) {
    Sequence sorted = *s;
    try {
      stable_sort_values(sorted);
      require(same_elements(sorted, *s), "a sort keeps the elements");
    } catch (const TypeError&) {
      require(sorted == *s, "a sort that throws leaves the sequence as it was");
    }
  }
  if (const Mapping* m = v.if_mapping()) {
    Mapping sorted = *m;
    try {
      sorted.stable_sort_by_key([](const Value& a, const Value& b) { return order_less(a, b); });
      require(sorted.size() == m->size(), "a sort keeps the entries");
    } catch (const TypeError&) {
      require(sorted == *m, "a sort that throws leaves the mapping as it was");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string name = "fuzz.yml";
  yaml::Loaded loaded;
  try {
    loaded = yaml::load_with_marks(bytes, name);
  } catch (const Error&) {
    return 0;  // refused, with a typed error: fine
  }
  const Value& document = loaded.value;
  same_as_copy(document);
  nothing_differs_from_itself(document);
  sorts_keep_their_promises(document);
  if (const Mapping* top = document.if_mapping()) {
    for (const MappingEntry& e : *top) sorts_keep_their_promises(e.value);
  }

  Value reference;
  try {
    reference = lvs::normalise_located(loaded, name);
  } catch (const Error&) {
    return 0;
  }
  same_as_copy(reference);
  nothing_differs_from_itself(reference);
  // The normalised record against the document it came from: two records that differ in places.
  mirrored(reference, document);
  return 0;
}
