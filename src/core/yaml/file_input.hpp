// The native YAML reader's first stage: a file's bytes, read in chunks that are checked as they come,
// within a bound, with the waits of a pipe or a FIFO open to the host's interrupts. reader.hpp
// includes it: the reader's callers read a file and load its bytes through that one header.
//
//   std::string bytes = yaml::read_file("ref.yml");                         // yaml::FileError
//   std::string piped = yaml::read_file("/dev/stdin", {.interrupts = &signals});
#pragma once

#include <cstddef>
#include <string>

#include "core/common/interrupts.hpp"

namespace photonyx::yaml {

// The most bytes read_file takes from one file by default: far beyond any netlist (10^6 instances
// with their settings are about 120 MB, and their tree takes six times that), and a bound for a
// stream that never ends (read up to the limit in about 1.5 s). It bounds the memory of the read
// too: the bytes, and at most a mebibyte besides (a regular file that grows while it is read costs
// its size at the open once more, when its bytes are put together).
inline constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

struct ReadOptions {
  std::size_t max_bytes = kMaxFileBytes;
  // Asked between chunks and while waiting for a pipe or a FIFO; null: nothing stops the read.
  Interrupts* interrupts = nullptr;
};

// The whole file as bytes, read in chunks that are checked as they come (detail::StreamCheck): the
// first byte that cannot be decoded, or the first character YAML does not accept, ends the read
// with the ReaderError PyYAML's Reader gives for the file, so that /dev/zero or a binary file stop
// at once. A pipe or a FIFO is waited for as open() and read() wait (a FIFO without a writer waits
// for one; a writer that stays open is read until it closes), with `interrupts` asked at least every
// 0.1 s. Throws
//   ValueError  for a path that holds a NUL ("embedded null byte", as open() says), before anything
//               is opened; for more than `max_bytes` bytes (a regular file before it is read);
//   FileError   (with errno) when the file cannot be opened or read, also for a directory (EISDIR,
//               as Python's open() says);
//   YamlError   a Reader error, as above;
// and whatever `interrupts` throws. The file is closed on every path.
std::string read_file(const std::string& path, const ReadOptions& options = {});

}  // namespace photonyx::yaml
