// Text encoding of the core: generalised UTF-8.
//
// Every text in the core (tree values, endpoint texts, path texts) is a byte string that holds one
// code point after the other, each encoded on its own the way UTF-8 encodes a scalar value. Lone
// surrogates (U+D800..U+DFFF) are encoded the same way, as three bytes, instead of being refused:
// a YAML file can carry "\ud800" in an escape and the host keeps it as a lone surrogate code point.
// This is exactly what Python's str.encode("utf-8", "surrogatepass") produces, so the host converts
// with that codec in both directions.
//
// Why it matters: for this encoding, comparing two texts byte by byte (as unsigned bytes, which is
// what std::string's comparison does) gives the same order as comparing their code points one by
// one with a proper prefix first. Every text order of the core relies on that.
//
//   std::string s;
//   photonyx::append_code_point(s, U'\u00e9');   // "\xC3\xA9"
//   photonyx::append_code_point(s, 0xD800);      // "\xED\xA0\x80", a lone surrogate
//   std::size_t i = 0;
//   char32_t first = photonyx::next_code_point(s, i);   // U+00E9, i == 2
#pragma once

#include <cstddef>

#include <string>
#include <string_view>

namespace photonyx {

// Appends the generalised UTF-8 encoding of `code_point` to `out`.
// Throws ValueError for a value above U+10FFFF, which is no code point.
void append_code_point(std::string& out, char32_t code_point);

// The generalised UTF-8 encoding of a sequence of code points.
std::string encode_code_points(std::u32string_view code_points);

// Decodes the code point that starts at s[i] (i < s.size()) and moves i past it. A byte that
// starts no well-formed sequence (a stray continuation byte, a cut or overlong sequence, a byte
// that never occurs) decodes alone, as U+DC00 + the byte's value (U+DC80..U+DCFF, the lone
// surrogate Python's "surrogateescape" gives it), so that no byte is skipped or read past the end.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

}  // namespace photonyx
