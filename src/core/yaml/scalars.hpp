// Scalars as PyYAML's SafeLoader reads them: the implicit resolver of YAML 1.1 and the
// constructors of the standard scalar tags, with the results Python gives. Internal to core/yaml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/value.hpp"

namespace photonyx::yaml::detail {

// The tags SafeConstructor knows, and Other for every tag it has no constructor for. Merge and
// Value are resolved tags without a constructor: "<<" is a merge key only as a mapping key, "=" is
// read as the text "=" only as a mapping key; anywhere else both are construction errors.
enum class Tag : std::uint8_t { Null, Bool, Int, Float, Binary, Timestamp, Str, Seq, Map, Omap, Pairs, Set, Merge, Value, Other };

// The tag a libyaml event names ("tag:yaml.org,2002:int", ...), Other for the rest.
Tag tag_from_name(std::string_view name) noexcept;
// "tag:yaml.org,2002:" + the short name, for messages.
std::string tag_name(Tag tag);
bool is_scalar_tag(Tag tag) noexcept;

// Resolver.resolve for a plain scalar (or one tagged "!"): Null, Bool, Int, Float, Merge,
// Timestamp, Value or Str, by PyYAML's regular expressions, including their "$", which also
// matches before a final line feed.
Tag resolve_plain(std::string_view value) noexcept;

// A construction that Python refuses. `message` reads like Python's (e.g. "invalid literal for
// int() with base 10: 'x'"); PyYAML lets some of these through as ValueError, KeyError,
// IndexError or AttributeError, the native reader raises them all as ConstructorError.
struct ConstructFailure {
  std::string message;
  std::optional<std::string> context;  // "failed to decode base64 data: ..." has none
};

// The value SafeConstructor builds for a scalar node with `tag` (a scalar tag) and the text
// `value`, or a ConstructFailure. `text` receives Str values without a copy.
struct ScalarResult {
  Value value;
  std::optional<ConstructFailure> failure;
};
ScalarResult construct_scalar(Tag tag, std::string_view value);

// Python's int(s, base) and float(s) for a text: ASCII whitespace, Unicode spaces and decimal
// digits as Python takes them; underscores are not handled (the constructors remove them first).
// The integer comes as canonical decimal text.
std::optional<std::string> python_int(std::string_view s, int base);
std::optional<double> python_float(std::string_view s);

// Python's repr() of a bytes object (a str's is python_text_repr, core/common/repr.hpp).
std::string python_bytes_repr(std::string_view bytes);

// Python's repr() of a tree scalar as a set element shows it (None, True, 1, 1.5, 'text', b'..',
// datetime.date(...)): for opaque values, from their type and text.
std::string python_repr(const Value& v);

// A key under which two mapping keys that Python's dict takes as one key (1, 1.0 and True; two
// aware timestamps of the same instant) meet, for the kinds where the tree's own key equality
// differs from Python's; empty for the other kinds (texts, None, dates, bytes).
std::string python_key_identity(const Value& key);

}  // namespace photonyx::yaml::detail
