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

std::string encode_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t code_point : code_points) append_code_point(out, code_point);
  return out;
}

}  // namespace photonyx
