// Input of the native YAML reader: decoding, validation and the fix-ups that make libyaml read a
// stream as PyYAML's pure-Python reader and scanner do. Internal to core/yaml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/yaml/errors.hpp"

namespace photonyx::yaml::detail {

// The check of a file as it is read: the first byte that cannot be decoded, or the first character
// YAML does not accept, stops the read with the ReaderError PyYAML's Reader gives for the file (it
// decodes and checks the bytes in the ranges it reads them in: an undecodable byte wins over an
// unprintable character before it only within one such range). Input checks the whole once more
// when the read is done. It keeps only the bytes of the range it has not checked yet (a few
// kilobytes), so that whoever reads the file keeps its bytes as suits it.
class StreamCheck {
 public:
  explicit StreamCheck(std::string name);
  // `more`: the bytes that follow those of the earlier calls; `eof`: nothing more comes.
  // Throws YamlError (a Reader error).
  void feed(std::string_view more, bool eof);

 private:
  enum class Encoding : std::uint8_t { Unknown, Utf8, Utf16Le, Utf16Be };
  std::string name_;
  Encoding encoding_ = Encoding::Unknown;
  std::uint64_t window_ = 1;  // the next range to check: up to 4096 * (window_ + 1)
  std::uint64_t resume_ = 0;  // where it starts: the first byte of a character the last range cut
  std::uint64_t chars_ = 0;   // characters before resume_
  std::string tail_;          // the bytes from base_ on
  std::uint64_t base_ = 0;    // the file offset of tail_'s first byte
  bool done_ = false;
};

// The stream as libyaml reads it: UTF-8 without a leading byte order mark.
//
// Code points that libyaml would treat otherwise than PyYAML are replaced by private-use "sentinel"
// code points of the same encoded length before libyaml sees them, and restored in every scalar the
// reader builds (restore_text). A sentinel is chosen among code points the stream does not hold, as
// a character or through an escape, so that each one found in a scalar came from a replacement.
class Input {
 public:
  // Decodes `bytes` as PyYAML's Reader does for a byte string (UTF-16 by its byte order mark, else
  // UTF-8), and refuses what it refuses, with the same ReaderError: an undecodable byte (position =
  // byte offset) before any character it does not accept (position = character index). Byte order
  // marks after the first character are made sentinels: libyaml skips one at the start of any line,
  // PyYAML only at the start of the stream.
  Input(std::string_view bytes, std::string name);

  std::string_view text() const noexcept { return text_; }
  const std::string& name() const noexcept { return name_; }
  // libyaml does not count the leading byte order mark; PyYAML's marks do.
  bool dropped_bom() const noexcept { return dropped_bom_; }

  bool has_sentinels() const noexcept { return !restore_.empty(); }
  // Replaces every sentinel in `text` (generalised UTF-8) by the code point it stands for.
  void restore_text(std::string& text) const;

  // PyYAML reads "\ud800" (a lone surrogate) in a double-quoted scalar; libyaml refuses it. Replaces
  // every such escape that lies inside a double-quoted scalar by an escape of a sentinel, so that
  // the next parse reads it. Returns false when there is nothing to replace.
  bool replace_surrogate_escapes();

  // PyYAML ignores a directive of an unknown name and accepts any %YAML 1.x; libyaml refuses both.
  // Given the line of a directive that libyaml refused, rewrites it into one libyaml accepts with
  // the same effect, if PyYAML accepts it. Returns false when PyYAML would refuse it too.
  bool rewrite_directive(std::uint64_t line);

 private:
  char32_t take_sentinel(char32_t original);
  void own_text();

  std::string name_;
  std::string storage_;  // the text when it is not a view of the caller's bytes
  std::string_view text_;
  bool dropped_bom_ = false;
  std::vector<bool> used_;  // private-use code points the stream holds (index: cp - kSentinelFirst)
  std::vector<std::pair<char32_t, char32_t>> restore_;  // sentinel -> original
  char32_t next_sentinel_;
  bool surrogates_replaced_ = false;
  unsigned directive_rewrites_ = 0;
};

}  // namespace photonyx::yaml::detail
