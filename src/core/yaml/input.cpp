#include "core/yaml/input.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "core/common/utf8.hpp"

namespace photonyx::yaml::detail {

namespace {

// Private-use code points of the Basic Multilingual Plane: three bytes in UTF-8, like a byte order
// mark and like the lone surrogates they stand in for, and four hex digits in an escape.
constexpr char32_t kSentinelFirst = 0xE000;
constexpr char32_t kSentinelLast = 0xF8FF;
constexpr unsigned kMaxDirectiveRewrites = 1000;

// The characters PyYAML's Reader accepts (its NON_PRINTABLE pattern, inverted); libyaml accepts the
// same set.
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

[[noreturn]] void decode_error(const std::string& name, std::uint64_t position, unsigned char byte,
                               std::string encoding, std::string reason) {
  YamlError::Reader r;
  r.position = position;
  r.character = byte;
  r.encoding = std::move(encoding);
  r.reason = std::move(reason);
  throw YamlError(name, std::move(r));
}

[[noreturn]] void printable_error(const std::string& name, std::uint64_t position, char32_t c) {
  YamlError::Reader r;
  r.position = position;
  r.character = static_cast<std::uint32_t>(c);
  r.encoding = "unicode";
  r.reason = "special characters are not allowed";
  throw YamlError(name, std::move(r));
}

// Whether the 16 bytes at p are all printable ASCII, tab, LF or CR. A table look-up per byte: at
// 10^5 instances (9.4 MB) the whole check of the input takes 2.5 ms of a 0.31 s read, and
// comparing sixteen bytes at once with SSE2 saved 1.6 ms of it, less than the run-to-run noise.
bool plain16(const unsigned char* p) {
  static constexpr auto kPlain = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['\t'] = t['\n'] = t['\r'] = 1;
    return t;
  }();
  unsigned all = 1;
  for (std::size_t k = 0; k < 16; ++k) all &= kPlain[p[k]];
  return all != 0;
}

struct Utf8Scan {
  std::optional<std::uint64_t> first_unprintable_index;
  char32_t first_unprintable = 0;
  bool has_inner_bom = false;
  std::size_t end = 0;      // where the scan stopped: `to`, or the start of a sequence `to` cuts
  std::uint64_t chars = 0;  // characters before `end`
};

// Checks s[from, to) as CPython's strict UTF-8 decoder does (same error reasons, positions as
// offsets in `s` plus `base`, the offset of `s` in the file) and notes the first character PyYAML's Reader refuses;
// `chars` characters come before `from`. An undecodable byte anywhere in the range wins over an unprintable character
// before it, as PyYAML decodes a range before it checks its characters. Unless `final`, a sequence that `to` cuts short
// ends the scan there, unless the bytes it has are wrong already (as the decoder of a stream decides).
Utf8Scan scan_utf8(std::string_view s, const std::string& name, std::size_t from, std::size_t to, std::uint64_t chars,
                   bool final, std::uint64_t base = 0) {
  Utf8Scan scan;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = to;
  const auto note = [&](char32_t c) {
    if (!scan.first_unprintable_index && !printable(c)) {
      scan.first_unprintable_index = chars;
      scan.first_unprintable = c;
    }
  };
  // Printable ASCII and tab, LF, CR need no look: skip them sixteen at a time.
  std::size_t i = from;
  while (i < n) {
    if (i + 16 <= n && plain16(p + i)) {
      i += 16;
      chars += 16;
      continue;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) note(b);
      if (b == 0x7F) note(b);
      ++i;
      ++chars;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      decode_error(name, base + i, b, "utf-8", "invalid start byte");
    }
    bool cut = false;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) {
        if (final) decode_error(name, base + i, b, "utf-8", "unexpected end of data");
        cut = true;
        break;
      }
      const unsigned char c = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) decode_error(name, base + i, b, "utf-8", "invalid continuation byte");
    }
    if (cut) break;
    char32_t cp = length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    if (cp == 0xFEFF) scan.has_inner_bom = true;
    note(cp);
    i += length;
    ++chars;
  }
  scan.end = i;
  scan.chars = chars;
  return scan;
}

// The same for UTF-16 (the byte order mark is part of `s`, as in PyYAML's raw buffer, and counts as
// a character), as CPython's utf_16_le/be decoders refuse it.
Utf8Scan scan_utf16(std::string_view s, bool little, const std::string& name, std::size_t from, std::size_t to,
                    std::uint64_t chars, bool final, std::uint64_t base = 0) {
  Utf8Scan scan;
  const char* encoding = little ? "utf-16-le" : "utf-16-be";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = to;
  const auto unit = [&](std::size_t i) -> char32_t {
    return little ? static_cast<char32_t>(p[i] | (p[i + 1] << 8)) : static_cast<char32_t>((p[i] << 8) | p[i + 1]);
  };
  std::size_t i = from;
  while (i < n) {
    if (i + 1 >= n) {
      if (final) decode_error(name, base + i, p[i], encoding, "truncated data");
      break;
    }
    const char32_t u = unit(i);
    char32_t cp = u;
    std::size_t length = 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) {
        if (final)
          decode_error(name, base + i, p[i], encoding, i + 2 >= n ? "unexpected end of data" : "truncated data");
        break;
      }
      const char32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) decode_error(name, base + i, p[i], encoding, "illegal UTF-16 surrogate");
      cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      length = 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      decode_error(name, base + i, p[i], encoding, "illegal encoding");
    }
    if (!scan.first_unprintable_index && !printable(cp)) {
      scan.first_unprintable_index = chars;
      scan.first_unprintable = cp;
    }
    i += length;
    ++chars;
  }
  scan.end = i;
  scan.chars = chars;
  return scan;
}

// UTF-16 as CPython's utf_16_le/be decoders refuse it; the byte order mark is part of `s`, as in
// PyYAML's raw buffer, so positions count from the start of the file.
std::string decode_utf16(std::string_view s, bool little, const std::string& name) {
  const char* encoding = little ? "utf-16-le" : "utf-16-be";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto unit = [&](std::size_t i) -> char32_t {
    return little ? static_cast<char32_t>(p[i] | (p[i + 1] << 8)) : static_cast<char32_t>((p[i] << 8) | p[i + 1]);
  };
  std::u32string cps;
  cps.reserve(n / 2);
  std::size_t i = 0;
  while (i < n) {
    if (i + 1 >= n) decode_error(name, i, p[i], encoding, "truncated data");
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) {
        decode_error(name, i, p[i], encoding, i + 2 >= n ? "unexpected end of data" : "truncated data");
      }
      const char32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) decode_error(name, i, p[i], encoding, "illegal UTF-16 surrogate");
      cps.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      decode_error(name, i, p[i], encoding, "illegal encoding");
    } else {
      cps.push_back(u);
      i += 2;
    }
  }
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (!printable(cps[k])) printable_error(name, k, cps[k]);
  }
  // The leading byte order mark is dropped by the caller, as libyaml does.
  return encode_code_points(cps);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at s[at..], or -1.
long hex_at(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Line and column as libyaml counts them: breaks are CR LF, CR, LF, NEL, LS and PS; columns count
// code points.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator<(const Position& a, const Position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  }
  friend bool operator<=(const Position& a, const Position& b) { return !(b < a); }
};

class PositionCounter {
 public:
  explicit PositionCounter(std::string_view s) : s_(s) {}
  // Advances to byte offset `to` (never backwards) and returns its position.
  Position at(std::size_t to) {
    while (offset_ < to) step();
    return pos_;
  }
  // The byte offset where line `line` starts, or npos.
  std::size_t line_start(std::uint64_t line) {
    while (pos_.line < line && offset_ < s_.size()) step();
    return pos_.line == line ? offset_ : std::string_view::npos;
  }

 private:
  void step() {
    const auto b = static_cast<unsigned char>(s_[offset_]);
    if (b == '\n' || (b == '\r' && (offset_ + 1 >= s_.size() || s_[offset_ + 1] != '\n'))) {
      ++offset_;
      new_line();
    } else if (b == 0xC2 && offset_ + 1 < s_.size() && static_cast<unsigned char>(s_[offset_ + 1]) == 0x85) {
      offset_ += 2;
      new_line();
    } else if (b == 0xE2 && offset_ + 2 < s_.size() && static_cast<unsigned char>(s_[offset_ + 1]) == 0x80 &&
               (static_cast<unsigned char>(s_[offset_ + 2]) == 0xA8 ||
                static_cast<unsigned char>(s_[offset_ + 2]) == 0xA9)) {
      offset_ += 3;
      new_line();
    } else {
      offset_ += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (b != '\r') ++pos_.column;  // the CR of CR LF counts with the LF
    }
  }
  void new_line() {
    ++pos_.line;
    pos_.column = 0;
  }

  std::string_view s_;
  std::size_t offset_ = 0;
  Position pos_;
};

bool is_line_break_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == '\n' || b == '\r') return true;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  return b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

struct Span {
  Position start;
  Position end;
};

// The double-quoted scalars libyaml's scanner finds in `text`, up to its first error if any.
std::vector<Span> double_quoted_spans(std::string_view text) {
  std::vector<Span> spans;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return spans;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  for (;;) {
    yaml_token_t token;
    if (yaml_parser_scan(&parser, &token) == 0) break;
    const yaml_token_type_t type = token.type;
    if (type == YAML_SCALAR_TOKEN && token.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
      spans.push_back({{token.start_mark.line, token.start_mark.column}, {token.end_mark.line, token.end_mark.column}});
    }
    yaml_token_delete(&token);
    if (type == YAML_STREAM_END_TOKEN || type == YAML_NO_TOKEN) break;
  }
  yaml_parser_delete(&parser);
  return spans;
}

}  // namespace

Input::Input(std::string_view bytes, std::string name) : name_(std::move(name)), next_sentinel_(kSentinelFirst) {
  const auto starts = [&bytes](const char* prefix, std::size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
  };
  bool inner_bom = false;
  if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
    storage_ = decode_utf16(bytes, bytes[0] == '\xFF', name_);
    text_ = storage_;
    // decode_utf16 kept the mark; it is the first character.
    text_.remove_prefix(3);
    dropped_bom_ = true;
    inner_bom = text_.find("\xEF\xBB\xBF") != std::string_view::npos;
  } else {
    const Utf8Scan scan = scan_utf8(bytes, name_, 0, bytes.size(), 0, true);
    if (scan.first_unprintable_index) printable_error(name_, *scan.first_unprintable_index, scan.first_unprintable);
    text_ = bytes;
    if (starts("\xEF\xBB\xBF", 3)) {
      text_.remove_prefix(3);
      dropped_bom_ = true;
    }
    inner_bom = scan.has_inner_bom && text_.find("\xEF\xBB\xBF") != std::string_view::npos;
  }
  if (inner_bom) {
    own_text();
    const char32_t sentinel = take_sentinel(0xFEFF);
    std::string encoded;
    append_code_point(encoded, sentinel);
    for (std::size_t at = storage_.find("\xEF\xBB\xBF"); at != std::string::npos;
         at = storage_.find("\xEF\xBB\xBF", at + 3)) {
      storage_.replace(at, 3, encoded);
    }
    text_ = storage_;
  }
}

void Input::own_text() {
  if (text_.data() != storage_.data() || text_.size() != storage_.size()) {
    storage_ = std::string(text_);
    text_ = storage_;
  }
}

char32_t Input::take_sentinel(char32_t original) {
  for (const auto& [sentinel, value] : restore_) {
    if (value == original) return sentinel;
  }
  if (used_.empty()) {
    // Every private-use code point the stream holds, as a character or in any \u, \U escape
    // (wherever it stands: a sentinel must not meet its own value in a scalar).
    used_.assign(kSentinelLast - kSentinelFirst + 1, false);
    const std::string_view s = text_;
    const auto mark = [this](long cp) {
      if (cp >= static_cast<long>(kSentinelFirst) && cp <= static_cast<long>(kSentinelLast)) {
        used_[static_cast<std::size_t>(cp) - kSentinelFirst] = true;
      }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if ((b == 0xEE || b == 0xEF) && i + 2 < s.size()) {
        mark(static_cast<long>(((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(s[i + 2]) & 0x3Fu)));
      } else if (b == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == 'u') mark(hex_at(s, i + 2, 4));
        if (s[i + 1] == 'U') mark(hex_at(s, i + 2, 8));
      }
    }
  }
  while (next_sentinel_ <= kSentinelLast && used_[next_sentinel_ - kSentinelFirst]) ++next_sentinel_;
  if (next_sentinel_ > kSentinelLast) return 0;  // the stream holds every one; the caller gives up
  const char32_t sentinel = next_sentinel_++;
  restore_.emplace_back(sentinel, original);
  return sentinel;
}

void Input::restore_text(std::string& text) const {
  if (restore_.empty()) return;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != 0xEE && b != 0xEF) continue;
    const char32_t cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    for (const auto& [sentinel, original] : restore_) {
      if (cp != sentinel) continue;
      std::string encoded;
      append_code_point(encoded, original);  // three bytes, as the sentinel
      text.replace(i, 3, encoded);
      break;
    }
    i += 2;
  }
}

bool Input::replace_surrogate_escapes() {
  if (surrogates_replaced_) return false;
  surrogates_replaced_ = true;
  struct Candidate {
    std::size_t hex_at;
    std::size_t digits;
    Position where;
    std::string original;
    bool keep = false;
  };
  std::vector<Candidate> candidates;
  {
    const std::string_view s = text_;
    PositionCounter counter(s);
    std::size_t run = 0;  // backslashes right before s[i]
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        run = 0;
        continue;
      }
      // In a double-quoted scalar backslashes pair up from the left: this one starts an escape
      // when an even number precedes it.
      if (run % 2 == 0 && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
        const std::size_t digits = s[i + 1] == 'u' ? 4 : 8;
        const long v = hex_at(s, i + 2, digits);
        if (v >= 0xD800 && v <= 0xDFFF) {
          candidates.push_back({i + 2, digits, counter.at(i), std::string(s.substr(i + 2, digits))});
        }
      }
      ++run;
    }
  }
  if (candidates.empty()) return false;

  own_text();
  for (Candidate& c : candidates) {
    const char32_t sentinel = take_sentinel(static_cast<char32_t>(std::stoul(c.original, nullptr, 16)));
    if (sentinel == 0) return false;
    char hex[16];
    std::snprintf(hex, sizeof hex, c.digits == 4 ? "%04X" : "%08X", static_cast<unsigned>(sentinel));
    storage_.replace(c.hex_at, c.digits, hex);
  }
  text_ = storage_;
  // The replacement changes no character class and no length, so libyaml's scanner cuts the
  // patched text into the same tokens: its double-quoted scalars tell which candidates are escapes.
  const std::vector<Span> spans = double_quoted_spans(text_);
  bool any = false;
  std::size_t next_span = 0;
  for (Candidate& c : candidates) {  // both in source order
    while (next_span < spans.size() && spans[next_span].end <= c.where) ++next_span;
    c.keep = next_span < spans.size() && spans[next_span].start < c.where;
    any = any || c.keep;
    if (!c.keep) storage_.replace(c.hex_at, c.digits, c.original);
  }
  text_ = storage_;
  return any;
}

bool Input::rewrite_directive(std::uint64_t line) {
  if (directive_rewrites_ >= kMaxDirectiveRewrites) return false;
  const std::string_view s = text_;
  PositionCounter counter(s);
  const std::size_t start = counter.line_start(line);
  if (start == std::string_view::npos || start >= s.size() || s[start] != '%') return false;
  std::size_t end = start;
  while (end < s.size() && !is_line_break_at(s, end)) ++end;
  const std::string_view directive = s.substr(start, end - start);

  // The rules of PyYAML's scan_directive.
  const auto name_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  };
  std::size_t i = 1;
  while (i < directive.size() && name_char(directive[i])) ++i;
  if (i == 1 || (i < directive.size() && directive[i] != ' ')) return false;
  const std::string_view name = directive.substr(1, i - 1);
  std::string replacement;
  std::size_t from = start, to = end;
  if (name == "YAML") {
    while (i < directive.size() && directive[i] == ' ') ++i;
    const std::size_t major_at = i;
    while (i < directive.size() && directive[i] >= '0' && directive[i] <= '9') ++i;
    const std::string_view major = directive.substr(major_at, i - major_at);
    if (major.empty() || i >= directive.size() || directive[i] != '.') return false;
    ++i;
    const std::size_t minor_at = i;
    while (i < directive.size() && directive[i] >= '0' && directive[i] <= '9') ++i;
    if (i == minor_at || (i < directive.size() && directive[i] != ' ')) return false;
    const std::size_t version_end = i;
    while (i < directive.size() && directive[i] == ' ') ++i;
    if (i < directive.size() && directive[i] != '#') return false;
    if (major.find_first_not_of('0') == std::string_view::npos || major.substr(major.find_first_not_of('0')) != "1") {
      return false;  // PyYAML refuses any version but 1.x as well
    }
    replacement = "1.1";
    replacement.resize(version_end - major_at, ' ');
    from = start + major_at;
    to = start + version_end;
    if (s.substr(from, to - from) == replacement) return false;
  } else if (name == "TAG") {
    return false;
  } else {
    // PyYAML ignores the rest of the line. A %TAG directive of a handle the stream does not use
    // keeps what the line does for the parser: the document must start with "---".
    for (unsigned n = directive_rewrites_;; ++n) {
      replacement = "%TAG !photonyx-ignored-" + std::to_string(n) + "! !";
      if (s.find(replacement.substr(5, replacement.size() - 7)) == std::string_view::npos) break;
    }
  }
  own_text();
  storage_.replace(from, to - from, replacement);
  text_ = storage_;
  ++directive_rewrites_;
  surrogates_replaced_ = false;  // the scan for escapes may now reach further
  return true;
}

StreamCheck::StreamCheck(std::string name) : name_(std::move(name)) {}

void StreamCheck::feed(std::string_view more, bool eof) {
  if (done_) return;
  tail_.append(more);
  const std::uint64_t total = base_ + tail_.size();
  if (encoding_ == Encoding::Unknown) {
    if (total < 2 && !eof) return;
    // base_ is 0 until the encoding is known: the first two bytes are in tail_.
    const std::string_view head = std::string_view(tail_).substr(0, 2);
    encoding_ = head == "\xFF\xFE" ? Encoding::Utf16Le : head == "\xFE\xFF" ? Encoding::Utf16Be : Encoding::Utf8;
  }
  // PyYAML's Reader reads a file 4096 bytes at a time and decodes what it holds after each read:
  // after the second read bytes [0, 8192), then 4096 more each time; a decode is final once a read
  // found the end, so the one after the last full read is final for a file of up to 4096 bytes only.
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    const std::uint64_t window_end = kChunk * (window_ + 1);
    if (!eof && total < window_end) break;
    const bool final = eof && total <= kChunk * window_;
    const std::size_t from = static_cast<std::size_t>(resume_ - base_);
    const std::size_t end = static_cast<std::size_t>(std::min(total, window_end) - base_);
    const Utf8Scan scan = encoding_ == Encoding::Utf8 ? scan_utf8(tail_, name_, from, end, chars_, final, base_)
                                                      : scan_utf16(tail_, encoding_ == Encoding::Utf16Le, name_, from,
                                                                   end, chars_, final, base_);
    if (scan.first_unprintable_index) printable_error(name_, *scan.first_unprintable_index, scan.first_unprintable);
    resume_ = base_ + scan.end;
    chars_ = scan.chars;
    ++window_;
    if (final) {
      done_ = true;
      tail_ = std::string();
      return;
    }
  }
  // Only the bytes from the first one of a character the last range cut are needed again.
  tail_.erase(0, static_cast<std::size_t>(resume_ - base_));
  base_ = resume_;
}

}  // namespace photonyx::yaml::detail
