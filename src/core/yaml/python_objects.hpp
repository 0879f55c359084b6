// How Python shows and keys the objects the reader's constructors stand for: repr() of a bytes
// object and of a set's element, and the identity under which a dict takes two keys as one.
// Internal to core/yaml.
//
//   python_bytes_repr("a'\x00")                        // b"a'\x00"
//   python_repr(Value::opaque("date", "2001-12-14"))    // datetime.date(2001, 12, 14)
//   python_key_identity(Value::real(1.0)) == python_key_identity(Value::boolean(true))   // as 1.0 == True
#pragma once

#include <string>
#include <string_view>

#include "core/common/value.hpp"

namespace photonyx::yaml::detail {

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
