#include "core/yaml/builder.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "core/yaml/constructors.hpp"
#include "core/yaml/keyed_mapping.hpp"
#include "core/yaml/python_objects.hpp"
#include "core/yaml/resolver.hpp"

namespace photonyx::yaml::detail {

namespace {

enum class NodeKind : std::uint8_t { Scalar, Seq, Map };

std::string_view node_id(NodeKind k) {
  switch (k) {
    case NodeKind::Scalar: return "scalar";
    case NodeKind::Seq: return "sequence";
    case NodeKind::Map: return "mapping";
  }
  return "node";
}

// A construction error that PyYAML raises only when the node is constructed: a node used as a merge
// value, or as a mapping item of !!omap, is not.
struct Pending {
  std::optional<std::string> context;
  std::optional<Mark> context_mark;
  std::string problem;
  Mark problem_mark;
  bool overflow = false;  // Python's OverflowError, not a ConstructorError
};

// The construction error PyYAML meets first in a node, and when it meets it. PyYAML constructs the
// root, then each collection's items once every collection met before it has constructed its own
// (state_generators): level by level, each level in the order its collections were met. What a
// collection constructs of its items is a node's own error, which the collection meets: an
// undefined tag, a scalar its constructor refuses, a collection under a scalar's tag. A collection
// under a collection's tag is met, and only its own turn checks it: a wrong kind for the tag, its
// merges, its keys' hashes, its items. `depth` counts the levels below the node: 0, the node's own
// error; 1, one of the node's turn; k, one of a turn k - 1 levels below. `slot` orders the errors
// of one depth within the turn of the collection that holds them: its own check first (0), then
// its items in the order it constructs them. Any other pair of errors is ordered by where their
// collections were met, which is what an ancestor's slots say.
struct Found {
  std::shared_ptr<const Pending> error;
  std::uint32_t depth = 0;
  std::uint64_t slot = 0;

  explicit operator bool() const noexcept { return error != nullptr; }
  bool before(const Found& other) const noexcept {
    if (!error) return false;
    if (!other.error) return true;
    return depth != other.depth ? depth < other.depth : slot < other.slot;
  }
  // In place of this one when it comes first.
  void offer(Found candidate) {
    if (candidate.before(*this)) *this = std::move(candidate);
  }
  // A node's first error as its parent meets it: one level deeper, at the parent's `slot`.
  Found in_parent(std::uint64_t at) const { return Found{error, depth + 1, at}; }
};

std::shared_ptr<const Pending> make_error(std::optional<std::string> context, std::optional<Mark> context_mark,
                                          std::string problem, Mark mark) {
  return std::make_shared<const Pending>(Pending{std::move(context), context_mark, std::move(problem), mark});
}

// What a merge key needs of a node, as PyYAML's flatten_mapping sees nodes: a mapping's pairs
// after its own merges (duplicates included: they are distinct key nodes), a sequence's elements.
// Key nodes are told apart by identity (an alias is its anchored node), as PyYAML 6.0.5 does when
// it skips a key node that an earlier merged mapping of the same merge brought in.
// A merged pair's key and value are constructed by the mapping that merges it, in its turn: their
// errors come along (the key's as a mapping key: see key_error), and the values only without them.
struct RawPair {
  std::uint64_t key_id;
  Value key;
  Value value;
  Mark value_mark;
  Mark key_start;
  Found key_error;              // the key's own error as a mapping key
  bool key_unhashable = false;  // constructed, it is a list, a dict or a set
  Found value_error;
  bool has_error() const noexcept { return key_error || key_unhashable || value_error; }
};
struct MergeInfo {
  NodeKind kind = NodeKind::Scalar;
  Mark start;
  std::vector<RawPair> pairs;
  std::vector<std::shared_ptr<const MergeInfo>> items;
  // A mapping's own merges refused (flatten_mapping raises it for whoever merges the mapping).
  std::shared_ptr<const Pending> flatten_error;
};

// A mapping as an item of !!omap or !!pairs, which takes its one pair as written, key and value
// constructed as they are (an "=" or "<<" key included) and never the mapping itself.
struct OmapItem {
  std::size_t pairs = 0;  // as written
  Value key;
  Value value;
  Found key_error;
  Found value_error;
};

// A composed node, constructed.
struct Completed {
  Value value;
  NodeKind kind = NodeKind::Scalar;
  Tag tag = Tag::Null;
  Mark start;
  std::uint64_t id = 0;  // the node's identity: an alias has its anchored node's
  Found error;           // the first PyYAML meets in constructing the node; its value is unused then
  std::shared_ptr<const MergeInfo> merge_info;  // only where a merge key may read it (Frame)
  std::shared_ptr<const OmapItem> item;         // only where !!omap may take it as an item (Frame)
  std::vector<Mark> element_marks;              // only when marks are kept, for sequences

  // As a new one, keeping the storage.
  void clear() noexcept {
    if (!value.is_none()) value = Value();
    kind = NodeKind::Scalar;
    tag = Tag::Null;
    start = Mark{};
    id = 0;
    error = Found{};
    merge_info.reset();
    item.reset();
    element_marks.clear();
  }
};

struct Frame {
  NodeKind kind;
  Tag tag;
  std::string tag_text;  // for Tag::Other, the tag as written out
  Mark start;
  std::string anchor;
  // Whether !!omap may take this mapping as an item (OmapItem): one that is an item of !!omap or
  // !!pairs, or that an alias may name.
  bool keeps_item = false;
  // Whether a merge key may read this node's MergeInfo (its pairs as written, its items' infos):
  // only that of a node with an anchor, of the value of a merge key, or of an item of such a
  // sequence is ever read, so only those keep copies of their pairs.
  bool keeps_merge_info = false;
  std::uint64_t id = 0;
  // The first error of the node's turn so far, in its slots; a mapping's own pairs count theirs
  // apart (2j + 1 for the key of its j-th, 2j + 2 for the value), as the pairs it merges go first.
  Found found;
  std::size_t own_pairs = 0;
  std::shared_ptr<const Pending> merge_key_error;  // the first "<<" key that is no text
  // Sequence
  Sequence items;
  std::vector<std::shared_ptr<const MergeInfo>> item_infos;  // while merge keys may occur
  std::vector<Mark> item_marks;
  // Mapping
  KeyedMapping own;
  std::vector<RawPair> own_raw;  // while merge keys may occur: the pairs as written
  // The merge keys by their text, the last value of each in the place of the first (PyYAML 6.0.5).
  std::vector<std::pair<std::string, std::shared_ptr<const MergeInfo>>> merge_nodes;
  bool has_key = false;
  Completed key;
  std::size_t pairs = 0;                          // as written, merge keys included
  std::shared_ptr<OmapItem> item;                 // keeps_item: the first pair
  std::vector<std::vector<Mark>> entry_elements;  // root frame, when marks are kept
  // Collections at one depth mostly have the same size (the instances of a netlist, its nets): each
  // allocates at its first element for as many as the last one of its kind here had, so that most
  // get their storage in one allocation of the size they need.
  std::size_t map_capacity = 2;
  std::size_t seq_capacity = 1;
  bool items_reserved = false;

  // Frames are reused from one collection to the next: the stack keeps their storage.
  void reset(NodeKind k, const Mark& at) {
    kind = k;
    start = at;
    tag_text.clear();
    anchor.clear();
    keeps_item = false;
    keeps_merge_info = false;
    found = Found{};
    own_pairs = 0;
    merge_key_error.reset();
    items = Sequence();
    items_reserved = false;
    item_infos.clear();
    item_marks.clear();
    own.reset(map_capacity);
    own_raw.clear();
    merge_nodes.clear();
    has_key = false;
    pairs = 0;
    item.reset();
    entry_elements.clear();
  }
};

struct Anchor {
  bool open = true;
  Mark start;
  std::shared_ptr<const Completed> node;  // once complete
  std::size_t count = 0;                  // values in node->value
};

std::size_t count_values(const Value& v) {
  std::size_t n = 1;
  if (const Sequence* s = v.if_sequence()) {
    for (const Value& e : *s) n += count_values(e);
  } else if (const Mapping* m = v.if_mapping()) {
    for (const auto& e : *m) n += count_values(e.key) + count_values(e.value);
  }
  return n;
}

// Every run of the characters an anchor's name may hold (anything but white space and the flow
// indicators; libyaml takes fewer) after a '*': a superset of the names the document's aliases use,
// found without parsing.
std::unordered_set<std::string> names_after_stars(std::string_view text) {
  std::unordered_set<std::string> names;
  const auto name_char = [](char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',' && c != '[' && c != ']' && c != '{' && c != '}';
  };
  for (std::size_t at = text.find('*'); at != std::string_view::npos; at = text.find('*', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    if (end > at + 1) names.emplace(text.substr(at + 1, end - at - 1));
  }
  return names;
}

class Builder {
 public:
  // `aliased`: every name that follows a '*' in the text, a superset of the names aliases use.
  Builder(const Input& input, const BuildOptions& options, const std::unordered_set<std::string>& aliased)
      : input_(input),
        keep_marks_(options.keep_marks),
        merges_(options.merges),
        aliased_(aliased),
        interrupts_(options.interrupts) {}

  // Parses the whole stream and builds its one document, event by event.
  Loaded run() {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) throw std::bad_alloc();
    struct Guard {
      yaml_parser_t* p;
      ~Guard() { yaml_parser_delete(p); }
    } guard{&parser};
    const std::string_view text = input_.text();
    // libyaml asserts that its input points somewhere; an empty view may not.
    static constexpr unsigned char kNothing[1] = {0};
    const unsigned char* bytes = text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser, bytes, text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    for (;;) {
      // A large document parses for seconds: let the host stop it meanwhile.
      if (interrupts_ != nullptr && (events_ & 0x3FFF) == 0x3FFF) interrupts_->check();
      yaml_event_t event;
      if (yaml_parser_parse(&parser, &event) == 0) throw failure_of(parser);
      ++events_;
      struct EventGuard {
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } event_guard{&event};
      if (event.type == YAML_STREAM_END_EVENT) return finish_stream();
      on_event(event, mark(event.start_mark));
    }
  }

 private:
  enum class State : std::uint8_t { BeforeDocument, InDocument, AfterDocument };

  void on_event(const yaml_event_t& event, const Mark& start) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT: return on_document_start(start);
      case YAML_DOCUMENT_END_EVENT: state_ = State::AfterDocument; return;
      case YAML_ALIAS_EVENT: return on_alias(event, start);
      case YAML_SCALAR_EVENT: return on_scalar(event, start);
      case YAML_SEQUENCE_START_EVENT:
        return on_collection_start(NodeKind::Seq, event.data.sequence_start.anchor, event.data.sequence_start.tag,
                                   start);
      case YAML_MAPPING_START_EVENT:
        return on_collection_start(NodeKind::Map, event.data.mapping_start.anchor, event.data.mapping_start.tag, start);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: return on_collection_end();
      default: return;  // stream start; no event
    }
  }

  // Construction errors count only now: PyYAML composes the whole document before it constructs it.
  // A value the tree cannot hold comes first: past it, what was not copied is missing, and the
  // errors found without it are not the document's.
  Loaded finish_stream() {
    if (refusal_) std::rethrow_exception(refusal_);
    if (root_ && root_->error) raise(*root_->error.error);
    Loaded out;
    if (root_) {
      out.value = std::move(root_->value);
      out.marks.root = root_->start;
    }
    out.marks.entries = std::move(root_entry_marks_);
    out.marks.elements = std::move(root_entry_elements_);
    out.marks.elements.resize(out.marks.entries.size());
    return out;
  }

  void on_document_start(const Mark& start) {
    if (state_ == State::AfterDocument) {
      // PyYAML composes the one document, then looks for another, before constructing.
      throw YamlError(ErrorKind::Composer, input_.name(),
                      {"expected a single document in the stream",
                       root_ ? std::optional<Mark>(root_->start) : std::nullopt, "but found another document", start});
    }
    state_ = State::InDocument;
  }

  void on_alias(const yaml_event_t& event, const Mark& start) {
    const std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      throw YamlError(ErrorKind::Composer, input_.name(),
                      {std::nullopt, std::nullopt, "found undefined alias " + python_text_repr(name), start});
    }
    add(aliased(name, it->second, start));
  }

  // What an alias stands for: a copy of the anchored node (the tree has no sharing).
  Completed aliased(const std::string& name, const Anchor& anchor, const Mark& start) {
    Completed c;
    if (anchor.open) {
      refuse(
          {"while constructing a value", anchor.start,
           "found the alias *" + name + " inside the node it names: the tree cannot hold a value that contains itself",
           start});
      c.start = anchor.start;
      return c;
    }
    if (!anchor.node) {  // not kept: a refusal is there already (see close_anchor)
      c.start = anchor.start;
      return c;
    }
    const Completed& node = *anchor.node;
    alias_values_ += anchor.count;
    const std::size_t limit = kAliasValuesBase + kAliasValuesPerEvent * events_;
    if (alias_values_ > limit) {
      refuse({std::nullopt, std::nullopt,
              "aliases expand the document by more than " + std::to_string(limit) +
                  " values; the tree copies what an alias names",
              start});
    }
    // A "<<" or "=" key's text is its meaning as a key, whatever its error elsewhere.
    const bool key_text = node.tag == Tag::Merge || node.tag == Tag::Value;
    if (key_text || (!refusal_ && !node.error)) c.value = node.value;
    c.kind = node.kind;
    c.tag = node.tag;
    c.start = node.start;
    c.id = node.id;
    c.error = node.error;
    c.merge_info = node.merge_info;
    c.item = node.item;
    if (keep_marks_) c.element_marks = node.element_marks;
    return c;
  }

  void on_scalar(const yaml_event_t& event, const Mark& start) {
    const std::string anchor = anchor_of(event.data.scalar.anchor, start);
    if (Completed* key = open_key()) {
      // A mapping key is built where add() would move it to.
      scalar(event, start, *key);
      if (!anchor.empty()) close_anchor(anchor, *key);
      frames_[depth_ - 1].has_key = true;
      return;
    }
    Completed& c = scalar_;  // storage reused from one scalar to the next
    c.clear();
    scalar(event, start, c);
    if (!anchor.empty()) close_anchor(anchor, c);
    add(std::move(c));
  }

  void on_collection_start(NodeKind kind, const yaml_char_t* anchor_ptr, const yaml_char_t* tag_ptr,
                           const Mark& start) {
    if (depth_ >= kMaxDepth) {
      throw YamlError(ErrorKind::Composer, input_.name(),
                      {std::nullopt, std::nullopt,
                       "the document nests collections deeper than " + std::to_string(kMaxDepth) + " levels", start});
    }
    std::string anchor = anchor_of(anchor_ptr, start);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    f.reset(kind, start);
    f.id = ++next_id_;
    const std::string_view tag_text = tag_ptr == nullptr ? std::string_view() : reinterpret_cast<const char*>(tag_ptr);
    if (tag_text.empty() || tag_text == "!") {
      f.tag = kind == NodeKind::Seq ? Tag::Seq : Tag::Map;
    } else {
      f.tag = tag_from_name(tag_text);
      if (f.tag == Tag::Other) f.tag_text = std::string(tag_text);
    }
    const Frame* parent = depth_ > 0 ? &frames_[depth_ - 1] : nullptr;
    const bool aliased = !anchor.empty() && aliased_.count(anchor) != 0;
    if (kind == NodeKind::Map) {
      f.keeps_item = aliased || (parent != nullptr && parent->kind == NodeKind::Seq &&
                                 (parent->tag == Tag::Omap || parent->tag == Tag::Pairs));
      if (f.keeps_item) f.item = std::make_shared<OmapItem>();
    }
    if (merges_) f.keeps_merge_info = aliased || is_merge_value(parent);
    if (!anchor.empty()) {
      Anchor& a = anchors_[anchor];
      a.open = true;
      a.start = start;
      f.anchor = std::move(anchor);
    }
    ++depth_;
  }

  // Whether a collection that opens in `parent` is what a merge key may read: the value of a "<<"
  // key, or an item of a sequence that is.
  static bool is_merge_value(const Frame* parent) {
    if (parent == nullptr) return false;
    if (parent->kind == NodeKind::Map) return parent->has_key && parent->key.tag == Tag::Merge;
    return parent->keeps_merge_info;
  }

  void on_collection_end() {
    Frame& f = frames_[--depth_];
    Completed c = f.kind == NodeKind::Seq ? finish_sequence(f) : finish_mapping(f);
    if (!f.anchor.empty()) close_anchor(f.anchor, c);
    add(std::move(c));
  }
  Mark mark(const yaml_mark_t& m) const {
    Mark out{m.index, m.line, m.column};
    if (input_.dropped_bom()) {
      ++out.index;  // PyYAML's marks count the byte order mark as a character
      if (out.line == 0) ++out.column;
    }
    return out;
  }

  LibyamlFailure failure_of(const yaml_parser_t& p) const {
    LibyamlFailure f{};
    f.type = p.error;
    if (p.context != nullptr) {
      f.context = std::string(p.context);
      f.context_mark = mark(p.context_mark);
    }
    f.problem = p.problem != nullptr ? p.problem : "unknown error";
    f.problem_mark = mark(p.problem_mark);
    f.problem_offset = p.problem_offset;
    f.problem_value = p.problem_value;
    return f;
  }

  std::string anchor_of(const yaml_char_t* anchor, const Mark& start) {
    if (anchor == nullptr) return {};
    std::string name(reinterpret_cast<const char*>(anchor));
    if (const auto it = anchors_.find(name); it != anchors_.end()) {
      throw YamlError(ErrorKind::Composer, input_.name(),
                      {"found duplicate anchor " + python_text_repr(name) + "; first occurrence", it->second.start,
                       "second occurrence", start});
    }
    return name;
  }

  // An anchored node is copied for the aliases that name it, and only when some alias may: nested
  // anchors would otherwise each copy all that lies below them, size times depth in all (a 3 MB
  // document of nested anchored lists, none of them aliased, needed 20 GB).
  void close_anchor(const std::string& name, const Completed& c) {
    Anchor& a = anchors_[name];
    a.open = false;
    a.start = c.start;
    a.node.reset();
    if (aliased_.count(name) == 0) return;
    a.count = count_values(c.value);
    if (!may_copy(a.count, c.start)) return;
    auto copy = std::make_shared<Completed>();
    copy->value = c.value;
    copy->kind = c.kind;
    copy->tag = c.tag;
    copy->start = c.start;
    copy->id = c.id;
    copy->error = c.error;
    copy->merge_info = c.merge_info;
    copy->item = c.item;
    copy->element_marks = c.element_marks;
    a.node = std::move(copy);
  }

  // Copies kept for aliases and merge keys count against the aliases' limit: what is copied now is
  // what an alias will add later, so a document within the limit is never refused here.
  bool may_copy(std::size_t values, const Mark& at) {
    copied_values_ += values;
    const std::size_t limit = kAliasValuesBase + kAliasValuesPerEvent * events_;
    if (copied_values_ <= limit) return true;
    refuse({std::nullopt, std::nullopt,
            "the anchored values kept for aliases pass " + std::to_string(limit) +
                " values; the tree copies what an alias names",
            at});
    return false;
  }

  // What PyYAML reads and the tree cannot hold (a value that contains itself, aliases beyond the
  // limit): the first such is kept and reported, and from then on no value is copied.
  void refuse(const Pending& p) {
    if (refusal_) return;
    refusal_ =
        std::make_exception_ptr(YamlError(ErrorKind::Constructor, input_.name(),
                                          YamlError::Marked{p.context, p.context_mark, p.problem, p.problem_mark}));
  }

  [[noreturn]] void raise(const Pending& p) const {
    if (p.overflow) {
      // Python's own error, with the place of the node in front, as the check's other errors that
      // are no YAML errors give it.
      OverflowError e(p.problem);
      e.set_where(input_.name() + ":" + std::to_string(p.problem_mark.line + 1) + ":" +
                  std::to_string(p.problem_mark.column + 1) + ": ");
      throw e;
    }
    throw YamlError(ErrorKind::Constructor, input_.name(),
                    YamlError::Marked{p.context, p.context_mark, p.problem, p.problem_mark});
  }

  // A node's own error (depth 0), and one its turn meets first (depth 1, slot 0).
  static Found own_error(std::shared_ptr<const Pending> e) { return Found{std::move(e), 0, 0}; }
  static Found turn_error(std::shared_ptr<const Pending> e) { return Found{std::move(e), 1, 0}; }

  static Found undefined(Tag tag, const std::string& tag_text, Mark at) {
    const std::string name = tag == Tag::Other ? tag_text : tag_name(tag);
    return own_error(make_error(std::nullopt, std::nullopt,
                                "could not determine a constructor for the tag " + python_text_repr(name), at));
  }

  // The key of the innermost open mapping, cleared, when that mapping waits for one; else null.
  Completed* open_key() {
    if (depth_ == 0) return nullptr;
    Frame& f = frames_[depth_ - 1];
    if (f.kind != NodeKind::Map || f.has_key) return nullptr;
    f.key.clear();
    return &f.key;
  }

  // Constructs a scalar node into `c` (a new or cleared one).
  void scalar(const yaml_event_t& event, const Mark& start, Completed& c) {
    c.kind = NodeKind::Scalar;
    c.start = start;
    c.id = ++next_id_;
    std::string_view raw(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
    std::string restored;
    if (input_.has_sentinels()) {
      restored = std::string(raw);
      input_.restore_text(restored);
      raw = restored;
    }
    const yaml_char_t* tag_ptr = event.data.scalar.tag;
    const std::string_view tag_text = tag_ptr == nullptr ? std::string_view() : reinterpret_cast<const char*>(tag_ptr);
    c.tag = scalar_tag(tag_text, event.data.scalar.plain_implicit != 0, raw);
    if (c.tag == Tag::Str) {
      c.value.set_text(raw);
      return;
    }
    construct(c, tag_text, raw);
  }

  // The tag PyYAML's resolver gives a scalar: its own, or the implicit one of a plain scalar.
  static Tag scalar_tag(std::string_view tag_text, bool plain_implicit, std::string_view raw) {
    if (tag_text.empty()) return plain_implicit ? resolve_plain(raw) : Tag::Str;
    // PyYAML resolves a scalar tagged "!" as a plain one, whatever its style (libyaml, and so
    // PyYAML's C loader, does not when the scalar is empty).
    if (tag_text == "!") return resolve_plain(raw);
    return tag_from_name(tag_text);
  }

  // The value of a scalar node `c` of a tag other than !!str, or its error: a scalar where the tag
  // wants a collection (met in its turn: a collection's constructor yields the empty collection
  // first), a tag without a constructor, a text its constructor refuses (its own).
  static void construct(Completed& c, std::string_view tag_text, std::string_view raw) {
    const Mark& start = c.start;
    switch (c.tag) {
      case Tag::Seq:
        c.error =
            turn_error(make_error(std::nullopt, std::nullopt, "expected a sequence node, but found scalar", start));
        return;
      case Tag::Map:
      case Tag::Set:
        c.error =
            turn_error(make_error(std::nullopt, std::nullopt, "expected a mapping node, but found scalar", start));
        return;
      case Tag::Omap:
      case Tag::Pairs:
        c.error = turn_error(make_error(omap_context(c.tag), start, "expected a sequence, but found scalar", start));
        return;
      case Tag::Merge:
      case Tag::Value:
        // Read as a text where PyYAML gives it meaning (as a mapping key); an error elsewhere.
        c.value.set_text(raw);
        c.error = undefined(c.tag, {}, start);
        return;
      case Tag::Other: c.error = undefined(c.tag, std::string(tag_text), start); return;
      default: break;
    }
    ScalarResult r = construct_scalar(c.tag, raw);
    if (!r.failure) {
      c.value = std::move(r.value);
      return;
    }
    const std::optional<Mark> context_mark = r.failure->context ? std::optional<Mark>(start) : std::nullopt;
    Pending p{r.failure->context, context_mark, std::move(r.failure->message), start, r.failure->overflow};
    c.error = own_error(std::make_shared<const Pending>(std::move(p)));
  }

  static std::string omap_context(Tag tag) {
    return tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs";
  }

  // Adds a completed node to the collection being built, or makes it the document's root.
  void add(Completed&& c) {
    if (depth_ == 0) {
      root_ = std::move(c);
      return;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.kind == NodeKind::Seq) {
      add_item(f, std::move(c));
    } else if (!f.has_key) {
      f.key = std::move(c);
      f.has_key = true;
    } else {
      f.has_key = false;
      add_pair(f, std::move(f.key), std::move(c));
    }
  }

  void add_item(Frame& f, Completed&& c) {
    const std::size_t index = f.items.size();
    if (f.keeps_merge_info) f.item_infos.push_back(info_of(c));
    if (f.tag == Tag::Omap || f.tag == Tag::Pairs) return add_omap_item(f, c, index);
    if (c.error) f.found.offer(c.error.in_parent(index + 1));
    if (keep_marks_ && depth_ == 2) f.item_marks.push_back(c.start);
    if (!f.items_reserved) {
      f.items.reserve(f.seq_capacity);
      f.items_reserved = true;
    }
    f.items.push_back(c.error ? Value() : std::move(c.value));
  }

  // An item of !!omap / !!pairs: its turn checks the item (slot 3i + 1), then constructs the one
  // pair's key (3i + 2) and value (3i + 3); the item mapping itself is never constructed.
  void add_omap_item(Frame& f, const Completed& c, std::size_t index) {
    const std::uint64_t slot = 3 * static_cast<std::uint64_t>(index) + 1;
    f.items.emplace_back();
    if (c.kind != NodeKind::Map || !c.item) {
      f.found.offer(
          Found{make_error(omap_context(f.tag), f.start,
                           "expected a mapping of length 1, but found " + std::string(node_id(c.kind)), c.start),
                1, slot});
      return;
    }
    const OmapItem& item = *c.item;
    if (item.pairs != 1) {
      f.found.offer(Found{
          make_error(omap_context(f.tag), f.start,
                     "expected a single mapping item, but found " + std::to_string(item.pairs) + " items", c.start),
          1, slot});
      return;
    }
    f.found.offer(item.key_error.in_parent(slot + 1));
    f.found.offer(item.value_error.in_parent(slot + 2));
    if (!item.key_error && !item.value_error) f.items.back() = Value::sequence(Sequence{item.key, item.value});
  }

  // A mapping key's own error as the mapping constructs it: an "=" key is a text there (PyYAML
  // tags it !!str before), so an "=" collection a scalar's error.
  static Found key_error(const Completed& key) {
    if (key.tag != Tag::Value) return key.error.depth == 0 ? key.error : Found{};
    if (key.kind == NodeKind::Scalar) return {};
    return own_error(make_error(std::nullopt, std::nullopt,
                                "expected a scalar node, but found " + std::string(node_id(key.kind)), key.start));
  }

  // Constructed as a key, a list, a dict or a set: every collection's tag, whatever the node.
  static bool unhashable(const Completed& key) {
    if (key.error.depth == 0 && key.error) return false;
    return key.tag == Tag::Seq || key.tag == Tag::Map || key.tag == Tag::Set || key.tag == Tag::Omap ||
           key.tag == Tag::Pairs;
  }

  static std::shared_ptr<const Pending> unhashable_error(const Mark& mapping, const Mark& key) {
    return make_error("while constructing a mapping", mapping, "found unhashable key", key);
  }

  void add_pair(Frame& f, Completed&& key, Completed&& value) {
    ++f.pairs;
    if (f.keeps_item && f.pairs == 1) {
      // As !!omap takes it: the key constructed as it is, "=" and "<<" without a constructor.
      f.item->key_error = key.error;
      f.item->value_error = value.error;
      if (!key.error) f.item->key = key.value;
      if (!value.error) f.item->value = value.value;
    }
    if (f.keeps_item) f.item->pairs = f.pairs;
    if (key.tag == Tag::Merge) return add_merge(f, key, value);
    const std::uint64_t slot = 2 * static_cast<std::uint64_t>(f.own_pairs++) + 1;
    Found key_found = key_error(key);
    const bool key_unhashable = !key_found && unhashable(key);
    if (key_found) {
      f.found.offer(key_found.in_parent(slot));
    } else if (key_unhashable) {
      f.found.offer(Found{unhashable_error(f.start, key.start), 1, slot});
    }
    if (value.error) f.found.offer(value.error.in_parent(slot + 1));
    if (f.keeps_merge_info) {
      RawPair raw{key.id, Value(), Value(), value.start, key.start, std::move(key_found), key_unhashable, value.error};
      // A merge takes the pairs one by one: an error-free pair's values count even after an error
      // of another (one a merge may drop: see flatten).
      if (!raw.has_error()) {
        raw.key = key.value;
        raw.value = value.value;
      }
      keep_raw_pair(f, std::move(raw));
    }
    if (f.found) return;  // the mapping's value is unused now
    if (keep_marks_ && depth_ == 1) return assign_marked(f, std::move(key), std::move(value));
    f.own.assign(std::move(key.value), std::move(value.value), value.start, false);
  }

  // A "<<" key: its value is merged when the mapping is done (finish_mapping).
  void add_merge(Frame& f, const Completed& key, const Completed& value) {
    if (!merges_) throw NeedMergeInfo{};
    // flatten_mapping keys the merge nodes by their key's text: a later "<<" replaces an earlier one.
    const std::string* text = key.value.if_text();
    if (text == nullptr) {
      if (!f.merge_key_error) {
        f.merge_key_error =
            make_error("while constructing a mapping", f.start, "found unhashable merge key", key.start);
      }
      return;
    }
    std::shared_ptr<const MergeInfo> info = info_of(value);
    for (auto& [existing, node] : f.merge_nodes) {
      if (existing == *text) {
        node = std::move(info);
        return;
      }
    }
    f.merge_nodes.emplace_back(*text, std::move(info));
  }

  // The pair as written, where a merge key may read this mapping: its values only when they count.
  void keep_raw_pair(Frame& f, RawPair&& raw) {
    if (!raw.has_error() && !may_copy(count_values(raw.key) + count_values(raw.value), raw.value_mark)) {
      raw.key = Value();
      raw.value = Value();
    }
    f.own_raw.push_back(std::move(raw));
  }

  // A pair of the root mapping, with the marks of its value and, for a sequence, of its elements.
  void assign_marked(Frame& f, Completed&& key, Completed&& value) {
    const std::size_t before = f.own.map().size();
    f.own.assign(std::move(key.value), std::move(value.value), value.start, true);
    if (f.entry_elements.size() < f.own.marks().size()) f.entry_elements.resize(f.own.marks().size());
    // The position the value went to: a new last entry, or the one whose mark just changed.
    std::size_t position = f.own.map().size() > before ? before : find_mark(f.own.marks(), value.start);
    if (position < f.entry_elements.size()) {
      f.entry_elements[position] = value.kind == NodeKind::Seq ? std::move(value.element_marks) : std::vector<Mark>{};
    }
  }

  static std::size_t find_mark(const std::vector<Mark>& marks, const Mark& m) {
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i].index == m.index && marks[i].line == m.line && marks[i].column == m.column) return i;
    }
    return marks.size();
  }

  static std::shared_ptr<const MergeInfo> info_of(const Completed& c) {
    if (c.merge_info) return c.merge_info;
    return new_info(c.kind, c.start);
  }

  static std::shared_ptr<MergeInfo> new_info(NodeKind kind, const Mark& start) {
    auto info = std::make_shared<MergeInfo>();
    info->kind = kind;
    info->start = start;
    return info;
  }

  // flatten_mapping of PyYAML 6.0.5: the merged pairs, in the order they go before the mapping's
  // own pairs, or the error it raises (nothing merged then).
  struct Flattened {
    std::vector<RawPair> merged;
    std::shared_ptr<const Pending> error;
  };

  Flattened flatten(const Frame& f) const {
    Flattened out;
    // The merge nodes are keyed by their key's value before any is merged.
    if (f.merge_key_error) return Flattened{{}, f.merge_key_error};
    std::unordered_map<std::uint64_t, bool> seen;
    const auto take = [&](const MergeInfo& mapping) {
      if (mapping.flatten_error) {  // the merged mapping is flattened first
        out.error = mapping.flatten_error;
        return false;
      }
      for (const RawPair& p : mapping.pairs) {
        if (seen.emplace(p.key_id, true).second) out.merged.push_back(p);
      }
      return true;
    };
    for (const auto& [text, node] : f.merge_nodes) {
      if (node->kind == NodeKind::Map) {
        if (!take(*node)) return Flattened{{}, out.error};
      } else if (node->kind == NodeKind::Seq) {
        for (auto it = node->items.rbegin(); it != node->items.rend(); ++it) {
          if ((*it)->kind != NodeKind::Map) {
            return Flattened{
                {},
                make_error("while constructing a mapping", f.start,
                           "expected a mapping for merging, but found " + std::string(node_id((*it)->kind)),
                           (*it)->start)};
          }
          if (!take(**it)) return Flattened{{}, out.error};
        }
      } else {
        return Flattened{
            {},
            make_error("while constructing a mapping", f.start,
                       "expected a mapping or list of mappings for merging, but found scalar", node->start)};
      }
    }
    return out;
  }

  Completed finish_sequence(Frame& f) {
    Completed c;
    c.kind = NodeKind::Seq;
    c.tag = f.tag;
    c.start = f.start;
    c.id = f.id;
    c.element_marks = std::move(f.item_marks);
    f.seq_capacity = capacity_for(f.items.size());
    if (f.keeps_merge_info) {
      auto info = new_info(NodeKind::Seq, f.start);
      info->items = std::move(f.item_infos);
      c.merge_info = std::move(info);
    }
    construct_sequence(f, c);
    return c;
  }

  // The value of a sequence node by its tag, or its first error: the node's own, its turn's check
  // of the kind, or its items'.
  static void construct_sequence(Frame& f, Completed& c) {
    switch (f.tag) {
      case Tag::Seq:
      case Tag::Omap:
      case Tag::Pairs:
        c.error = f.found;
        if (!c.error) c.value = Value::sequence(std::move(f.items));
        return;
      case Tag::Map:
      case Tag::Set:
        c.error =
            turn_error(make_error(std::nullopt, std::nullopt, "expected a mapping node, but found sequence", f.start));
        return;
      case Tag::Other:
      case Tag::Merge:
      case Tag::Value: c.error = undefined(f.tag, f.tag_text, f.start); return;
      default:
        c.error =
            own_error(make_error(std::nullopt, std::nullopt, "expected a scalar node, but found sequence", f.start));
        return;
    }
  }

  Completed finish_mapping(Frame& f) {
    Completed c;
    c.kind = NodeKind::Map;
    c.tag = f.tag;
    c.start = f.start;
    c.id = f.id;
    if (f.keeps_item) c.item = std::move(f.item);
    Flattened flat = f.merge_nodes.empty() && !f.merge_key_error ? Flattened{} : flatten(f);
    c.error = mapping_error(f, flat);
    if (!c.error) {
      Entries entries = flat.merged.empty() ? own_entries(f) : merged_entries(f, flat.merged);
      f.map_capacity = capacity_for(entries.mapping.size());
      if (keep_marks_ && depth_ == 0) {
        root_entry_marks_ = std::move(entries.marks);
        root_entry_elements_ = std::move(f.entry_elements);
      }
      if (f.tag == Tag::Set) {
        c.value = set_value(entries.mapping);
      } else {
        c.value.set_mapping(std::move(entries.mapping));
      }
    }
    if (f.keeps_merge_info) {
      auto info = new_info(NodeKind::Map, f.start);
      info->flatten_error = flat.error;
      info->pairs = std::move(flat.merged);
      info->pairs.insert(info->pairs.end(), std::make_move_iterator(f.own_raw.begin()),
                         std::make_move_iterator(f.own_raw.end()));
      c.merge_info = std::move(info);
    }
    return c;
  }

  // A mapping node's first error by its tag: its own, its turn's check of the kind, its merges
  // (flatten_mapping, before any pair), the pairs it merges (first, in their order), its own pairs.
  static Found mapping_error(const Frame& f, const Flattened& flat) {
    switch (f.tag) {
      case Tag::Map:
      case Tag::Set: break;
      case Tag::Seq:
        return turn_error(
            make_error(std::nullopt, std::nullopt, "expected a sequence node, but found mapping", f.start));
      case Tag::Omap:
      case Tag::Pairs:
        return turn_error(make_error(omap_context(f.tag), f.start, "expected a sequence, but found mapping", f.start));
      case Tag::Other:
      case Tag::Merge:
      case Tag::Value: return undefined(f.tag, f.tag_text, f.start);
      default:
        // PyYAML reads such a mapping through its "=" key, if it has one; not supported here.
        return own_error(make_error(std::nullopt, std::nullopt, "expected a scalar node, but found mapping", f.start));
    }
    if (flat.error) return turn_error(flat.error);
    Found first;
    for (std::size_t m = 0; m < flat.merged.size(); ++m) {
      const RawPair& p = flat.merged[m];
      const std::uint64_t slot = 2 * static_cast<std::uint64_t>(m) + 1;
      if (p.key_error) {
        first.offer(p.key_error.in_parent(slot));
      } else if (p.key_unhashable) {
        first.offer(Found{unhashable_error(f.start, p.key_start), 1, slot});
      }
      first.offer(p.value_error.in_parent(slot + 1));
    }
    if (f.found) first.offer(Found{f.found.error, f.found.depth, f.found.slot + 2 * flat.merged.size()});
    return first;
  }

  // A mapping's entries in their final order, with the marks of their values when kept.
  struct Entries {
    Mapping mapping;
    std::vector<Mark> marks;
  };

  static Entries own_entries(Frame& f) {
    Entries out{f.own.take(), {}};
    out.marks = std::move(f.own.marks());
    return out;
  }

  // The merged pairs, then the mapping's own, assigned as a dict takes them: its own win.
  Entries merged_entries(Frame& f, const std::vector<RawPair>& merged) const {
    KeyedMapping combined;
    for (const RawPair& p : merged) combined.assign(Value(p.key), Value(p.value), p.value_mark, keep_marks_);
    const std::vector<Mark>& own_marks = f.own.marks();
    Mapping& own = f.own.map();
    for (std::size_t i = 0; i < own.size(); ++i) {
      const Mark m = i < own_marks.size() ? own_marks[i] : Mark{};
      combined.assign(Value(own.entries()[i].key), std::move(own.value_at(i)), m, keep_marks_);
    }
    f.entry_elements.clear();  // positions moved; element marks of merged mappings are not kept
    return {std::move(combined.map()), std::move(combined.marks())};
  }

  // What to allocate for at the first element of the next collection of a kind at one depth, after
  // one of `size` elements; a large one does not make every later one reserve as much.
  static std::size_t capacity_for(std::size_t size) { return std::clamp<std::size_t>(size, 1, 1024); }

  static Value set_value(const Mapping& keys) {
    if (keys.empty()) return Value::opaque("set", "set()");
    std::vector<std::string> reprs;
    reprs.reserve(keys.size());
    for (const auto& e : keys) reprs.push_back(python_repr(e.key));
    std::sort(reprs.begin(), reprs.end());
    std::string text = "{";
    for (std::size_t i = 0; i < reprs.size(); ++i) text += (i ? ", " : "") + reprs[i];
    return Value::opaque("set", text + "}");
  }

  const Input& input_;
  const bool keep_marks_;
  const bool merges_;  // merge keys may occur: keep what they need (MergeInfo) where they may read it
  const std::unordered_set<std::string>& aliased_;
  Interrupts* const interrupts_;
  std::size_t copied_values_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<Frame> frames_;  // frames_[0, depth_) are the open collections
  Completed scalar_;
  std::size_t depth_ = 0;
  std::unordered_map<std::string, Anchor> anchors_;
  std::exception_ptr refusal_;  // the first value the tree cannot hold (refuse)
  std::size_t alias_values_ = 0;
  std::size_t events_ = 0;
  std::vector<Mark> root_entry_marks_;
  std::vector<std::vector<Mark>> root_entry_elements_;
  State state_ = State::BeforeDocument;
  std::optional<Completed> root_;
};

}  // namespace

Loaded build_document(const Input& input, const BuildOptions& options) {
  const std::unordered_set<std::string> aliased = names_after_stars(input.text());
  return Builder(input, options, aliased).run();
}

}  // namespace photonyx::yaml::detail
