// Native YAML reader: one YAML document read into the core's tree value with libyaml, giving the
// values PyYAML's yaml.safe_load (PyYAML 6.0.5) gives for the same bytes, and its errors (errors.hpp).
//
//   using namespace photonyx;
//   std::string bytes = yaml::read_file("ref.yml");                 // yaml::FileError
//   Value doc = yaml::load(bytes, "ref.yml");                  // yaml::YamlError
//
// The reader's stages, each in its own file: the file's bytes (file_input.hpp, which this header
// brings in), their decoding and the fix-ups that make libyaml read what PyYAML reads (input.hpp),
// libyaml's events built into the tree (builder.hpp, with keyed_mapping.hpp for dict keys and
// resolver.hpp, constructors.hpp for scalars); load() runs them and reads again after a fix-up.
//
// What it reads as PyYAML's SafeLoader does:
//   - YAML 1.1 implicit typing of plain scalars (and of scalars tagged "!"): null (~, null, Null,
//     NULL, empty), booleans (yes/no, true/false, on/off in three spellings), integers (binary 0b,
//     octal 0.., decimal, hex 0x, sexagesimal 1:30, with underscores, of any size), reals (with
//     exponents, sexagesimal, .inf, -.inf, .nan), timestamps and dates; "<<" merge keys.
//   - The explicit standard tags: !!null, !!bool, !!int, !!float, !!str, !!binary, !!timestamp,
//     !!seq, !!map, !!set, !!omap, !!pairs, with the results of Python's int(), float(), base64 and
//     datetime. Any other tag, a merge or "=" scalar outside a mapping key, a collection where a
//     tag wants a scalar (or the reverse) is a ConstructorError, not an object.
//   - Anchors and aliases (an alias is a copy of the anchored value: the tree has no sharing; an
//     anchored value is copied only when a '*' with its name occurs in the text, so that nested
//     anchors nobody aliases cost nothing, and such copies count against the aliases' limit),
//     duplicate anchors and undefined aliases as ComposerError, a second document as ComposerError.
//   - Mapping keys as a Python dict takes them: 1, 1.0 and true are one key, and so are two aware
//     timestamps of the same instant; the last value wins and the key keeps its first position and
//     its first spelling. Sequence and mapping keys are refused ("found unhashable key").
//   - Merge keys as PyYAML 6.0.5 flattens them: the merged entries come first, earlier mappings of
//     a merge list win, the mapping's own entries win over merged ones, a later "<<" in the same
//     mapping replaces an earlier one, and a key node that two merged mappings share counts once.
//   - Construction errors are reported only once the whole stream has parsed, as PyYAML composes
//     the document before it constructs it: a syntax error anywhere wins over a bad tag. Of several,
//     the one PyYAML meets first, with its marks: PyYAML constructs a node before what lies inside
//     it, level by level (a collection's items once every collection met before it has constructed
//     its own), a mapping's merges before its pairs and its merged pairs before its own; an error
//     that PyYAML never meets (inside a merge value a later "<<" replaces, below a key it finds
//     unhashable, below a node it refuses) is none. "!foo [!bar x]" gives !foo's error at 1:1.
// How the tree holds the kinds the records never compare (the host's conversion rule):
//   timestamp -> Opaque "datetime", text str(v) ("2001-12-14 21:59:43.100000-05:00");
//   date -> Opaque "date", "2001-12-14"; !!binary -> Opaque "bytes", repr(v) ("b'abc'");
//   !!set -> Opaque "set", "{" + ", ".join(sorted(repr(e) for e in v)) + "}" or "set()";
//   !!omap, !!pairs (lists of tuples in Python) -> sequences of two-element sequences.
// Input: bytes; UTF-16 by its byte order mark, else UTF-8, refused as PyYAML's Reader refuses it
// (ReaderError, decoding errors before unprintable characters, positions as PyYAML counts them).
// libyaml refuses some documents PyYAML reads; the reader makes libyaml read these: lone surrogate
// escapes ("\ud800", kept as lone surrogates) in double-quoted scalars, byte order marks after the
// start of the stream (libyaml skips one at the start of every line), directives of unknown names
// and any %YAML 1.x. Known differences from yaml.safe_load, kept on purpose (tests/yaml checks each):
//   - libyaml's syntax rules hold where PyYAML's pure-Python scanner differs (it refuses tabs as
//     separating white space and takes every "?" in a flow collection as a key indicator): those
//     documents read as PyYAML's C loader reads them, and for malformed input the error class
//     (ScannerError or ParserError) and its position may differ. Debian's libyaml 0.2.5 refuses an
//     empty key right before "]" ("[a, ?]"), which libyaml 0.2.6 and PyYAML read.
//   - where PyYAML lets a Python exception escape from a constructor (ValueError for 2001-02-30 or
//     !!int "x", KeyError for !!bool "x", IndexError, AttributeError, TypeError), the reader raises
//     a ConstructorError with the node's mark; "\U00110000" is a ScannerError, not a ValueError.
//     The one exception is Python's OverflowError for a sexagesimal real number of more than 174
//     places (float(60**174) overflows): photonyx::OverflowError with "name:line:column: ".
//   - integers keep to Python's limit of 4300 decimal digits for integer texts: int() refuses a
//     longer decimal text (ValueError, so a ConstructorError here, as PyYAML lets it out); PyYAML
//     reads hexadecimal, octal and binary texts of any length, the reader refuses one whose value
//     has more than 4300 decimal digits (the tree keeps integers as decimal text, and Python's str()
//     refuses such an integer as well).
//   - read_file checks a file's bytes in the ranges PyYAML's Reader decodes them in ([0, 8192), then
//     4096 bytes at a time), before the document is parsed: where PyYAML's scanner fails before it
//     reads the range that holds an undecodable byte or a refused character, the reader reports the
//     byte or the character. load() of bytes checks them as yaml.safe_load of bytes does: all at
//     once, an undecodable byte anywhere before any refused character.
//   - a value that contains itself through an alias, aliases that expand beyond the limit below,
//     and nesting deeper than kMaxDepth are refused (PyYAML builds a self-referencing object, shares
//     the aliased object, and fails with RecursionError at about 500 levels), whatever else the
//     document holds.
//   - a mapping tagged with a scalar tag is refused even when PyYAML would read it through its "="
//     key (!!str {=: a}); an "=" key given an anchor and used elsewhere through an alias is refused
//     there (PyYAML's result depends on the order it constructs in); a !!set with several
//     !!float nan elements keeps one (Python keeps each, as distinct objects).
//   - a mapping that is an item of !!omap or !!pairs is taken as written, its merge keys unmerged,
//     even where PyYAML, having merged the same node elsewhere first, takes it merged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/interrupts.hpp"
#include "core/common/value.hpp"
#include "core/yaml/errors.hpp"
#include "core/yaml/file_input.hpp"

namespace photonyx::yaml {

inline constexpr std::size_t kMaxDepth = 1000;
// Aliases may add at most kAliasValuesBase values, plus kAliasValuesPerEvent for each event read
// so far: a large document may alias a lot, a short one cannot grow a billion values.
inline constexpr std::size_t kAliasValuesBase = 1'000'000;
inline constexpr std::size_t kAliasValuesPerEvent = 8;

// Reads the single document of `bytes` (an empty stream gives None). `name` is the source name
// shown in error marks, e.g. the path. `interrupts`, when given, is asked every few thousand
// events of the parse.
Value load(std::string_view bytes, std::string_view name, Interrupts* interrupts = nullptr);

// Source marks of the nodes a caller of the reference netlist names in its messages: the
// document's root; for each entry of a top-level mapping, in the mapping's final order, the start
// of its value's node; when that value is a sequence, the start of each element's node. Values
// that came in through an alias carry the marks of the anchored node (as PyYAML's nodes do);
// entries a merge key brought in carry the mark of the merged mapping.
struct SourceMarks {
  Mark root;
  std::vector<Mark> entries;
  std::vector<std::vector<Mark>> elements;  // same length as `entries`; empty for non-sequences
};

struct Loaded {
  Value value;
  SourceMarks marks;
};

// load() that also keeps the marks above. They cost little next to the tree (one Mark per
// element of a top-level sequence), so a caller that may need them reads with them at once.
Loaded load_with_marks(std::string_view bytes, std::string_view name, Interrupts* interrupts = nullptr);

}  // namespace photonyx::yaml
