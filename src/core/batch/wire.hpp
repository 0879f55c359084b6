// What the forked executor and its worker processes say to each other over their pipes: the run
// sends a cell to build as its index, a worker sends back each cell's result.
//
//   std::string bytes = encode_result(7, result, /*last=*/false);
//   std::string received = ...;                 // what came from the pipe so far, in pieces
//   WireResult got;
//   while (decode_result(received, got)) take(got);   // whole results only; the rest stays
//
// A result is its length (4 bytes, of what follows), the cell's index (4), its kind (1), its flags
// (1: GDSII kept, ports kept, the worker's last), the lengths of the error's type and message (4
// each), then the type, the message and the payload (the rest). Numbers are little-endian. The two
// ends are the same program, but what comes over a pipe is checked all the same: a cell's own code
// runs in the worker and may write into the pipe it inherited. Each part of the header is checked
// as soon as it is in, so that garbage is refused at once rather than waited on for its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/batch/cell_result.hpp"

namespace photonyx::batch::wire {

inline constexpr std::size_t kIndexBytes = 4;

std::string encode_index(std::uint32_t index);
// The index at the start of `bytes`, which holds at least kIndexBytes.
std::uint32_t decode_index(const unsigned char* bytes) noexcept;

// A ValueError when a part is too long for the wire's 4-byte lengths.
std::string encode_result(std::size_t index, const CellResult& result, bool last);

struct WireResult {
  std::size_t index = 0;
  CellResult result;
  bool last = false;  // the worker ends after it
};

// Takes one whole result off the front of `buffer`; false, leaving `buffer` as it is, when it holds
// none yet. A RuntimeError when its front is no result, or, with `expected`, no result of that cell:
// the bytes received so far are checked even when the result is not whole yet.
bool decode_result(std::string& buffer, WireResult& out, std::optional<std::size_t> expected = std::nullopt);

}  // namespace photonyx::batch::wire
