// Order-insensitive comparison of two LVS mapping records.
//
// compare_records(reference, layout) walks both records from "root" and reports every difference,
// addressed by path texts:
//   root['K']   a mapping entry with key K (a text key as it is, no escaping; any other key as
//               Python's str() shows it: 1, True, None, 1.5; so the text '1' and the integer 1 give
//               the same step)
//   root[i]     the element at position i of a sequence (from 0)
//
// Categories ("added": only in the layout; "removed": only in the reference):
//   dictionary_item_added/removed   paths of mapping entries whose key only one side has
//   iterable_item_added/removed     sequence elements with no equivalent element in the other side's
//                                   sequence at the same path: the element's path (its position in
//                                   its own side) and a copy of it
//   values_changed                  two scalars of the same kind at one path that differ
//   type_changes                    two values of different kinds at one path (1 against 1.0 or
//                                   true, a text against None, a mapping against a sequence...);
//                                   opaque values of different type names count as different kinds
// The order of sequence elements is always ignored (the check never compares in order), so there is
// no option for it. Sequences are compared as sets at every depth: neither the order of the elements nor how often one
// occurs matters, and unmatched elements are never paired up: a net that differs in one endpoint
// gives one removed and one added element, no values_changed. Equality is `equivalent` (core/common/value.hpp).
//
// Every entry also carries `steps`, the number of steps of its path below root (root['instances']
// ['mmi_1'] has 2). A reader that must tell an instance from something inside one uses it rather
// than the path text: a key may itself hold "']['", so the text alone cannot say how deep it goes.
//
// Order within a category: depth-first walk. In a mapping, the reference's keys are visited in the
// reference's order (a key only it has goes to *_removed at once; a shared key is compared there and
// then), then the layout's keys only it has, in the layout's order. The elements of a sequence come
// by position: removed ones in the reference's order, added ones in the layout's.
//
// Expected cost is linear in the size of the records: mapping keys are looked up by hash, sequence
// elements are hashed first and each pair is compared exactly at most once, only on a hash match
// (core/common/sequence_match.hpp). Records nest a few levels; a document that nests sequences d
// levels deep costs at most d times its size (each level hashes what lies below it), whatever d.
//
//   DiffResult diff = compare_records(reference, layout);
//   for (const ItemEntry& net : diff.iterable_item_removed) { /* net.path, net.value, net.steps */ }
//   if (diff.empty()) { /* the records agree */ }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::lvs {

struct KeyEntry {
  std::string path;
  std::uint32_t steps = 0;
};

struct ItemEntry {
  std::string path;
  Value value;
  std::uint32_t steps = 0;
};

struct ChangeEntry {
  std::string path;
  Value old_value;  // the reference's
  Value new_value;  // the layout's
  std::uint32_t steps = 0;
};

struct DiffResult {
  std::vector<KeyEntry> dictionary_item_added;
  std::vector<KeyEntry> dictionary_item_removed;
  std::vector<ItemEntry> iterable_item_added;
  std::vector<ItemEntry> iterable_item_removed;
  std::vector<ChangeEntry> values_changed;
  std::vector<ChangeEntry> type_changes;

  // True when no category holds an entry.
  bool empty() const noexcept;
};

// Neither record is changed; the result holds copies of the elements it reports.
DiffResult compare_records(const Value& reference, const Value& layout);

}  // namespace photonyx::lvs
