#include "core/common/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace photonyx::unicode {

namespace {

struct DecimalRange {
  char32_t first;
  char32_t last;
  int value;
};
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The build names the file it wrote with its Python; without one, the checked-in file.
#if defined(PHOTONYX_UNICODE_TABLES)
#include PHOTONYX_UNICODE_TABLES
#else
#include "core/common/unicode_tables.inc"
#endif

}  // namespace

bool is_printable(char32_t c) noexcept {
  // Printable ASCII needs no look-up; most texts are mostly ASCII.
  if (c < 0x7F) return c >= 0x20;
  const auto* it = std::upper_bound(std::begin(kUnprintableRanges), std::end(kUnprintableRanges), c,
                                    [](char32_t x, const CodePointRange& r) { return x < r.first; });
  if (it == std::begin(kUnprintableRanges)) return true;
  --it;
  return c > it->last;
}

int decimal_value(char32_t c) noexcept {
  const auto* it = std::upper_bound(std::begin(kDecimalRanges), std::end(kDecimalRanges), c,
                                    [](char32_t x, const DecimalRange& r) { return x < r.first; });
  if (it == std::begin(kDecimalRanges)) return -1;
  --it;
  return c <= it->last ? it->value + static_cast<int>(c - it->first) : -1;
}

bool is_space(char32_t c) noexcept {
  return std::binary_search(std::begin(kSpaceCodePoints), std::end(kSpaceCodePoints), c);
}

std::string_view version() noexcept { return kUnicodeVersion; }

}  // namespace photonyx::unicode
