// Display of tree values and of Python scalars, exactly as Python shows them.
//
// python_text_repr is Python's repr() of a str, for a text in generalised UTF-8 (utf8.hpp): quotes
// chosen as Python chooses them (single quotes, unless the text holds a single quote and no double
// quote), backslash and the quote escaped, \t \n \r, \xNN for other control characters and for
// unprintable code points up to U+00FF, \uNNNN and \UNNNNNNNN above; printable code points (by
// str.isprintable() of the tables' Unicode version, unicode.hpp) stay as they are. A lone surrogate
// is unprintable: '\ud800'. Bytes that are no generalised UTF-8 show as Python's surrogateescape
// would decode them ('\udcff' for a byte FF). This is the one repr of a text in the core; every
// message and display that quotes a text uses it.
//
//   python_text_repr("it's")                  // "it's" in double quotes
//   python_text_repr("a\u200bb")              // 'a\u200bb'
//   python_float_repr(1e16)                   // 1e+16
//   repr(record)                              // {'p1': 'a,o1', 'p2': 'b,o1'}
//   describe(Value::integer(2))               // an integer 2
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/value.hpp"

namespace photonyx {

std::string python_text_repr(std::string_view generalised_utf8);
// The same, appended to `out`. Stops early, leaving the closing quote out, once `out` is longer
// than `stop_after` bytes: for a caller that cuts the result to a length anyway.
void append_python_text_repr(std::string& out, std::string_view generalised_utf8,
                             std::size_t stop_after = std::string::npos);

// Python's repr() of a float: shortest round-trip digits, "1.0", "1e+16", "1e-05", "inf", "nan".
std::string python_float_repr(double r);

// Python-like display of a tree value for messages and test output: texts by python_text_repr, 1,
// True, None, 1.5 (python_float_repr), [..], {k: v}, and an opaque value as type(text). Longer
// results are cut to `max_length` bytes ending in "..." (never inside a code point).
std::string repr(const Value& v, std::size_t max_length = std::string::npos);
// A kind phrase and the value, e.g. "a text 'mmi1'", "an integer 2", "None"; cut to 80 bytes.
std::string describe(const Value& v);
// What Python's str() shows for the value: a text as it is, True, None, 1, 1.5 (shortest repr),
// an opaque value's text. Path steps render mapping keys with it.
std::string key_text(const Value& v);

}  // namespace photonyx
