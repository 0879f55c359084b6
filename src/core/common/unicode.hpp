// Python's view of characters, for the core's texts that must come out as Python's would:
// str.isprintable() (what repr() escapes), and the decimal digits and white space that int() and
// float() accept besides ASCII.
//
// The answers come from tables of one Unicode version (unicode_tables.inc, written by
// gen_unicode_tables.py from a Python's unicodedata): a build with Python (the modules) writes them
// with that Python, so that the modules answer as the Python they run in; the core built alone uses
// the checked-in file. version() says which Unicode version the tables follow.
//
//   photonyx::unicode::is_printable(U'\u00e9');    // true
//   photonyx::unicode::is_printable(U'\u200b');    // false: repr() shows '\u200b'
//   photonyx::unicode::decimal_value(U'\u0663');   // 3 (ARABIC-INDIC DIGIT THREE)
//   photonyx::unicode::is_space(U'\u3000');        // true
#pragma once

#include <string_view>

namespace photonyx::unicode {

// chr(c).isprintable(); lone surrogates are not printable.
bool is_printable(char32_t c) noexcept;
// unicodedata.decimal(chr(c)), or -1 for a code point without a decimal value.
int decimal_value(char32_t c) noexcept;
// chr(c).isspace().
bool is_space(char32_t c) noexcept;
// unicodedata.unidata_version of the Python the tables came from, e.g. "14.0.0".
std::string_view version() noexcept;

}  // namespace photonyx::unicode
