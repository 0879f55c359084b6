/*
 * Converts between code points and their byte form, one code point at a time and with no state
 * kept between calls. encode_code_points hands each code point to append_code_point, which picks
 * the shortest of four lengths. next_code_point goes the other way and moves the caller's index,
 * so a loop that runs while i < s.size() walks a whole text.
 */
#include "core/common/utf8.hpp"

#include <cstdio>
#include <string>

#include "core/common/errors.hpp"

namespace photonyx {

void append_code_point(std::string& out, char32_t code_point) {
  // The byte patterns are those of UTF-8; surrogates get no special case on purpose (see header).
  const auto byte = [&out](char32_t bits) { out.push_back(static_cast<char>(static_cast<unsigned char>(bits))); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+20AC, for example, gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, the bytes E2 82 AC.
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point <= 0x10FFFF) {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lX", static_cast<unsigned long>(code_point));
    throw ValueError(std::string("U+") + hex + " is above U+10FFFF and no Unicode code point");
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The ranges of the second byte are UTF-8's, except that ED takes A0..BF too: surrogates are
  // encoded like any other code point here.
  std::size_t length = 0;
  // These bound the second byte only. A lower one after E0 or F0 would make an overlong sequence,
  // a higher one after F4 a value past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  // The length is tested before the loop reads on, which keeps byte(i + k) inside s.
  bool well_formed = length != 0 && i + length <= s.size();
  for (std::size_t k = 1; well_formed && k < length; ++k) {
    const unsigned char c = byte(i + k);
    well_formed = c >= (k == 1 ? lo : 0x80) && c <= (k == 1 ? hi : 0xBF);
  }
  if (!well_formed) {
    // Only the lead byte is used up: C3 41 yields U+DCC3, then U+0041.
    ++i;
    return static_cast<char32_t>(0xDC00U + b);
  }
  char32_t cp = length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  i += length;
  return cp;
}

std::string encode_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t code_point : code_points) append_code_point(out, code_point);
  return out;
}

}  // namespace photonyx
