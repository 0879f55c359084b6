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

// What a merge key needs of a node, as PyYAML's flatten_mapping sees nodes: a mapping's pairs
// after its own merges (duplicates included: they are distinct key nodes), a sequence's elements.
// Key nodes are told apart by identity (an alias is its anchored node), as PyYAML 6.0.5 does when
// it skips a key node that an earlier merged mapping of the same merge brought in.
struct RawPair {
  std::uint64_t key_id;
  Value key;
  Value value;
  Mark value_mark;
};
struct MergeInfo {
  NodeKind kind = NodeKind::Scalar;
  Mark start;
  std::vector<RawPair> pairs;
  std::vector<std::shared_ptr<const MergeInfo>> items;
};

// A composed node, constructed.
struct Completed {
  Value value;
  NodeKind kind = NodeKind::Scalar;
  Tag tag = Tag::Null;
  Mark start;
  std::uint64_t id = 0;  // the node's identity: an alias has its anchored node's
  std::unique_ptr<Pending> pending;
  std::shared_ptr<const MergeInfo> merge_info;  // only where a merge key may read it (Frame)
  std::vector<Mark> element_marks;              // only when marks are kept, for sequences

  // As a new one, keeping the storage.
  void clear() noexcept {
    if (!value.is_none()) value = Value();
    kind = NodeKind::Scalar;
    tag = Tag::Null;
    start = Mark{};
    id = 0;
    pending.reset();
    merge_info.reset();
    element_marks.clear();
  }
};

struct Frame {
  NodeKind kind;
  Tag tag;
  std::string tag_text;  // for Tag::Other, the tag as written out
  Mark start;
  std::string anchor;
  bool pair_mode = false;  // a mapping item of !!omap / !!pairs: its one pair is taken as it is
  // Whether a merge key may read this node's MergeInfo (its pairs as written, its items' infos):
  // only that of a node with an anchor, of the value of a merge key, or of an item of such a
  // sequence is ever read, so only those keep copies of their pairs.
  bool keeps_merge_info = false;
  Mark parent_start;  // of the !!omap / !!pairs node, for pair_mode messages
  Tag parent_tag = Tag::Seq;
  std::uint64_t id = 0;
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
  std::size_t pairs = 0;
  Sequence pair;                                  // pair_mode: [key, value]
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
    pair_mode = false;
    keeps_merge_info = false;
    items = Sequence();
    items_reserved = false;
    item_infos.clear();
    item_marks.clear();
    own.reset(map_capacity);
    own_raw.clear();
    merge_nodes.clear();
    has_key = false;
    pairs = 0;
    pair.clear();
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
  Loaded finish_stream() {
    if (first_error_) std::rethrow_exception(first_error_);
    Loaded out;
    if (root_) {
      raise_pending(*root_);
      if (first_error_) std::rethrow_exception(first_error_);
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
      defer(
          {"while constructing a value", anchor.start,
           "found the alias *" + name + " inside the node it names: the tree cannot hold a value that contains itself",
           start});
      c.start = anchor.start;
      return c;
    }
    if (!anchor.node) {  // not kept: an error is deferred already (see close_anchor)
      c.start = anchor.start;
      return c;
    }
    const Completed& node = *anchor.node;
    alias_values_ += anchor.count;
    const std::size_t limit = kAliasValuesBase + kAliasValuesPerEvent * events_;
    if (alias_values_ > limit) {
      defer({std::nullopt, std::nullopt,
             "aliases expand the document by more than " + std::to_string(limit) +
                 " values; the tree copies what an alias names",
             start});
    }
    if (!first_error_) c.value = node.value;
    c.kind = node.kind;
    c.tag = node.tag;
    c.start = node.start;
    c.id = node.id;
    if (node.pending) c.pending = std::make_unique<Pending>(*node.pending);
    c.merge_info = node.merge_info;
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
    if (kind == NodeKind::Map && parent != nullptr && parent->kind == NodeKind::Seq &&
        (parent->tag == Tag::Omap || parent->tag == Tag::Pairs)) {
      f.pair_mode = true;
      f.parent_start = parent->start;
      f.parent_tag = parent->tag;
    }
    if (merges_) f.keeps_merge_info = (!anchor.empty() && aliased_.count(anchor) != 0) || is_merge_value(parent);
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
    if (c.pending) copy->pending = std::make_unique<Pending>(*c.pending);
    copy->merge_info = c.merge_info;
    copy->element_marks = c.element_marks;
    a.node = std::move(copy);
  }

  // Copies kept for aliases and merge keys count against the aliases' limit: what is copied now is
  // what an alias will add later, so a document within the limit is never refused here.
  bool may_copy(std::size_t values, const Mark& at) {
    copied_values_ += values;
    const std::size_t limit = kAliasValuesBase + kAliasValuesPerEvent * events_;
    if (copied_values_ <= limit) return true;
    defer({std::nullopt, std::nullopt,
           "the anchored values kept for aliases pass " + std::to_string(limit) +
               " values; the tree copies what an alias names",
           at});
    return false;
  }

  void defer(Pending p) {
    if (first_error_) return;
    if (p.overflow) {
      // Python's own error, with the place of the node in front, as the check's other errors that
      // are no YAML errors give it.
      OverflowError e(std::move(p.problem));
      e.set_where(input_.name() + ":" + std::to_string(p.problem_mark.line + 1) + ":" +
                  std::to_string(p.problem_mark.column + 1) + ": ");
      first_error_ = std::make_exception_ptr(std::move(e));
      return;
    }
    first_error_ = std::make_exception_ptr(
        YamlError(ErrorKind::Constructor, input_.name(),
                  YamlError::Marked{std::move(p.context), p.context_mark, std::move(p.problem), p.problem_mark}));
  }

  void raise_pending(Completed& c) {
    if (c.pending) {
      defer(std::move(*c.pending));
      c.pending.reset();
    }
  }

  static std::unique_ptr<Pending> pending(std::optional<std::string> context, std::optional<Mark> context_mark,
                                          std::string problem, Mark mark) {
    return std::make_unique<Pending>(Pending{std::move(context), context_mark, std::move(problem), mark});
  }

  static std::unique_ptr<Pending> undefined(Tag tag, const std::string& tag_text, Mark at) {
    const std::string name = tag == Tag::Other ? tag_text : tag_name(tag);
    return pending(std::nullopt, std::nullopt,
                   "could not determine a constructor for the tag " + python_text_repr(name), at);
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

  // The value of a scalar node `c` of a tag other than !!str, or its pending error: a scalar where
  // the tag wants a collection, a tag without a constructor, a text its constructor refuses.
  static void construct(Completed& c, std::string_view tag_text, std::string_view raw) {
    const Mark& start = c.start;
    switch (c.tag) {
      case Tag::Seq:
        c.pending = pending(std::nullopt, std::nullopt, "expected a sequence node, but found scalar", start);
        return;
      case Tag::Map:
      case Tag::Set:
        c.pending = pending(std::nullopt, std::nullopt, "expected a mapping node, but found scalar", start);
        return;
      case Tag::Omap:
      case Tag::Pairs:
        c.pending = pending(c.tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs",
                            start, "expected a sequence, but found scalar", start);
        return;
      case Tag::Merge:
      case Tag::Value:
        // Read as a text where PyYAML gives it meaning (as a mapping key); an error elsewhere.
        c.value.set_text(raw);
        c.pending = undefined(c.tag, {}, start);
        return;
      case Tag::Other: c.pending = undefined(c.tag, std::string(tag_text), start); return;
      default: break;
    }
    ScalarResult r = construct_scalar(c.tag, raw);
    if (!r.failure) {
      c.value = std::move(r.value);
      return;
    }
    const std::optional<Mark> context_mark = r.failure->context ? std::optional<Mark>(start) : std::nullopt;
    c.pending = pending(r.failure->context, context_mark, std::move(r.failure->message), start);
    c.pending->overflow = r.failure->overflow;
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
    if (f.tag == Tag::Omap || f.tag == Tag::Pairs) {
      if (f.keeps_merge_info) f.item_infos.push_back(info_of(c));
      if (c.kind != NodeKind::Map) {
        defer({f.tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs", f.start,
               "expected a mapping of length 1, but found " + std::string(node_id(c.kind)), c.start});
        f.items.emplace_back();
        return;
      }
      // Its pending error, if any, was a pair-mode count error, already deferred.
      f.items.push_back(std::move(c.value));
      return;
    }
    raise_pending(c);
    if (f.keeps_merge_info) f.item_infos.push_back(info_of(c));
    if (keep_marks_ && depth_ == 2) f.item_marks.push_back(c.start);
    if (!f.items_reserved) {
      f.items.reserve(f.seq_capacity);
      f.items_reserved = true;
    }
    f.items.push_back(std::move(c.value));
  }

  void add_pair(Frame& f, Completed&& key, Completed&& value) {
    if (f.pair_mode) return add_item_pair(f, std::move(key), std::move(value));
    if (key.tag == Tag::Merge) return add_merge(f, key, value);
    if (key.tag != Tag::Value) raise_pending(key);  // "=" as a key is the text "="
    if (key.kind != NodeKind::Scalar && !key.pending) {
      defer({"while constructing a mapping", f.start, "found unhashable key", key.start});
    }
    raise_pending(value);
    if (first_error_) return;  // only the error counts from here on
    keep_raw_pair(f, key, value);
    if (keep_marks_ && depth_ == 1) return assign_marked(f, std::move(key), std::move(value));
    f.own.assign(std::move(key.value), std::move(value.value), value.start, false);
  }

  // The one pair of a mapping item of !!omap / !!pairs. Neither the item mapping nor its key's
  // meaning as a mapping key counts: PyYAML constructs the key and the value as they are.
  void add_item_pair(Frame& f, Completed&& key, Completed&& value) {
    ++f.pairs;
    raise_pending(key);
    raise_pending(value);
    keep_raw_pair(f, key, value);
    if (f.pairs == 1) {
      f.pair.push_back(std::move(key.value));
      f.pair.push_back(std::move(value.value));
    }
  }

  // A "<<" key: its value is merged when the mapping is done (finish_mapping).
  void add_merge(Frame& f, const Completed& key, const Completed& value) {
    if (!merges_) throw NeedMergeInfo{};
    // flatten_mapping keys the merge nodes by their key's text: a later "<<" replaces an earlier one.
    const std::string* text = key.value.if_text();
    if (text == nullptr) {
      defer({"while constructing a mapping", f.start, "found unhashable merge key", key.start});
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

  // A copy of the pair as written, where a merge key may read this mapping.
  void keep_raw_pair(Frame& f, const Completed& key, const Completed& value) {
    if (f.keeps_merge_info && may_copy(count_values(key.value) + count_values(value.value), value.start)) {
      f.own_raw.push_back({key.id, key.value, value.value, value.start});
    }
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
  // own pairs, or nothing after an error (deferred, as PyYAML raises it at construction).
  std::vector<RawPair> merged_pairs(const Frame& f) {
    std::vector<RawPair> merged;
    std::unordered_map<std::uint64_t, bool> seen;
    const auto take = [&](const MergeInfo& mapping) {
      for (const RawPair& p : mapping.pairs) {
        if (seen.emplace(p.key_id, true).second) merged.push_back(p);
      }
    };
    for (const auto& [text, node] : f.merge_nodes) {
      if (node->kind == NodeKind::Map) {
        take(*node);
      } else if (node->kind == NodeKind::Seq) {
        for (auto it = node->items.rbegin(); it != node->items.rend(); ++it) {
          if ((*it)->kind != NodeKind::Map) {
            defer({"while constructing a mapping", f.start,
                   "expected a mapping for merging, but found " + std::string(node_id((*it)->kind)), (*it)->start});
            return {};
          }
          take(**it);
        }
      } else {
        defer({"while constructing a mapping", f.start,
               "expected a mapping or list of mappings for merging, but found scalar", node->start});
        return {};
      }
    }
    return merged;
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

  // The value of a sequence node by its tag, or its pending error.
  static void construct_sequence(Frame& f, Completed& c) {
    switch (f.tag) {
      case Tag::Seq:
      case Tag::Omap:
      case Tag::Pairs: c.value = Value::sequence(std::move(f.items)); return;
      case Tag::Map:
      case Tag::Set:
        c.pending = pending(std::nullopt, std::nullopt, "expected a mapping node, but found sequence", f.start);
        return;
      case Tag::Other:
      case Tag::Merge:
      case Tag::Value: c.pending = undefined(f.tag, f.tag_text, f.start); return;
      default:
        c.pending = pending(std::nullopt, std::nullopt, "expected a scalar node, but found sequence", f.start);
        return;
    }
  }

  Completed finish_mapping(Frame& f) {
    Completed c;
    c.kind = NodeKind::Map;
    c.tag = f.tag;
    c.start = f.start;
    c.id = f.id;
    if (f.pair_mode) {
      finish_item_mapping(f, c);
      return c;
    }
    std::vector<RawPair> merged = f.merge_nodes.empty() || first_error_ ? std::vector<RawPair>{} : merged_pairs(f);
    Entries entries = merged.empty() ? own_entries(f) : merged_entries(f, merged);
    f.map_capacity = capacity_for(entries.mapping.size());
    if (f.keeps_merge_info) {
      auto info = new_info(NodeKind::Map, f.start);
      info->pairs = std::move(merged);
      info->pairs.insert(info->pairs.end(), std::make_move_iterator(f.own_raw.begin()),
                         std::make_move_iterator(f.own_raw.end()));
      c.merge_info = std::move(info);
    }
    if (keep_marks_ && depth_ == 0) {
      root_entry_marks_ = std::move(entries.marks);
      root_entry_elements_ = std::move(f.entry_elements);
    }
    construct_mapping(f, std::move(entries.mapping), c);
    return c;
  }

  // A mapping item of !!omap / !!pairs: its one pair, as a sequence of the key and the value.
  void finish_item_mapping(Frame& f, Completed& c) {
    if (f.pairs != 1) {
      defer({f.parent_tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs",
             f.parent_start, "expected a single mapping item, but found " + std::to_string(f.pairs) + " items",
             f.start});
    }
    c.value = Value::sequence(std::move(f.pair));
    if (f.keeps_merge_info) {
      auto info = new_info(NodeKind::Map, f.start);
      info->pairs = std::move(f.own_raw);
      c.merge_info = std::move(info);
    }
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

  // The value of a mapping node by its tag, or its pending error.
  static void construct_mapping(const Frame& f, Mapping&& entries, Completed& c) {
    switch (f.tag) {
      case Tag::Map: c.value.set_mapping(std::move(entries)); return;
      case Tag::Set: c.value = set_value(entries); return;
      case Tag::Seq:
        c.pending = pending(std::nullopt, std::nullopt, "expected a sequence node, but found mapping", f.start);
        return;
      case Tag::Omap:
      case Tag::Pairs:
        c.pending = pending(f.tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs",
                            f.start, "expected a sequence, but found mapping", f.start);
        return;
      case Tag::Other:
      case Tag::Merge:
      case Tag::Value: c.pending = undefined(f.tag, f.tag_text, f.start); return;
      default:
        // PyYAML reads such a mapping through its "=" key, if it has one; not supported here.
        c.pending = pending(std::nullopt, std::nullopt, "expected a scalar node, but found mapping", f.start);
        return;
    }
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
  std::exception_ptr first_error_;  // the first construction error in document order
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
