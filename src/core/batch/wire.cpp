/*
 * Turns cell results into length-prefixed byte strings and back. The encoder writes a fixed
 * 18-byte header followed by three variable parts; the decoder works on an accumulating buffer,
 * checking each header field once its bytes are in, and consumes a result only when it is whole.
 * Both sides share the same integer helpers and flag bits, so a change to the layout must be made
 * in the encoder, the decoder's fixed offsets and the header size together.
 */
#include "core/batch/wire.hpp"

#include <limits>

#include "core/common/errors.hpp"

namespace photonyx::batch::wire {
namespace {

constexpr std::uint8_t kGdsKept = 1;
constexpr std::uint8_t kPortsKept = 2;
constexpr std::uint8_t kLast = 4;
// length, index, kind, flags, type length, message length
constexpr std::size_t kHeader = 4 + 4 + 1 + 1 + 4 + 4;

void put32(std::string& out, std::uint32_t v) {
  // Lowest byte first whatever the host's byte order: 258 goes out as 2, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  // No bounds check here: the caller must have made sure that four bytes are present from `at`.
  return decode_index(reinterpret_cast<const unsigned char*>(in.data()) + at);
}

std::uint32_t length32(std::size_t size, const char* what) {
  // Checked before the cast, which would otherwise silently cut the length and put the reader out
  // of step with the stream.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw photonyx::ValueError(std::string("a cell's result is too large for the workers' pipes: its ") + what +
                               " has " + std::to_string(size) + " bytes");
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace

std::string encode_index(std::uint32_t index) {
  std::string out;
  put32(out, index);
  return out;
}

std::uint32_t decode_index(const unsigned char* bytes) noexcept {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | bytes[k];
  return v;
}

std::string encode_result(std::size_t index, const CellResult& r, bool last) {
  // The length field does not count its own 4 bytes, so a result with three empty parts has a body
  // of 14.
  const std::size_t body = kHeader - 4 + r.error_type.size() + r.error_message.size() + r.payload.size();
  std::string out;
  out.reserve(4 + body);
  put32(out, length32(body, "whole"));
  put32(out, length32(index, "index"));
  out.push_back(static_cast<char>(r.kind));
  out.push_back(static_cast<char>((r.gds_kept ? kGdsKept : 0) | (r.ports_kept ? kPortsKept : 0) | (last ? kLast : 0)));
  put32(out, length32(r.error_type.size(), "error type"));
  put32(out, length32(r.error_message.size(), "error message"));
  out += r.error_type;
  out += r.error_message;
  out += r.payload;
  return out;
}

bool decode_result(std::string& buffer, WireResult& out, std::optional<std::size_t> expected) {
  if (buffer.size() < 4) return false;
  const std::size_t body = get32(buffer, 0);
  const auto malformed = [&](const std::string& why) {
    return photonyx::RuntimeError("a worker process sent a result that is not one (" + why + ")");
  };
  // This also keeps body + 4 - kHeader below from wrapping around, so it must come before the
  // length checks.
  if (body + 4 < kHeader) throw malformed(std::to_string(body) + " bytes");
  // The sizes tested from here on (8, 9, 10, 14, 18) are the offsets where each field ends, so no
  // check reads bytes that have not arrived.
  if (buffer.size() >= 8 && expected && get32(buffer, 4) != *expected) {
    throw malformed("for cell " + std::to_string(get32(buffer, 4)) + ", while it was building cell " +
                    std::to_string(*expected));
  }
  if (buffer.size() >= 9 && static_cast<std::uint8_t>(buffer[8]) > static_cast<std::uint8_t>(kLastKind)) {
    throw malformed("kind " + std::to_string(static_cast<std::uint8_t>(buffer[8])));
  }
  if (buffer.size() >= 10 && (static_cast<std::uint8_t>(buffer[9]) & ~(kGdsKept | kPortsKept | kLast)) != 0) {
    throw malformed("flags " + std::to_string(static_cast<std::uint8_t>(buffer[9])));
  }
  if (buffer.size() >= 14 && get32(buffer, 10) > body + 4 - kHeader) throw malformed("the type's length");
  // Widened before adding, since two 32-bit lengths could wrap to a small sum where size_t is 64
  // bits.
  if (buffer.size() >= kHeader && std::size_t{get32(buffer, 10)} + get32(buffer, 14) > body + 4 - kHeader) {
    throw malformed("the message's length");
  }
  // Up to here neither `out` nor the buffer has been changed, so the caller can append more bytes
  // and call again.
  if (buffer.size() < 4 + body) return false;
  const std::size_t type_size = get32(buffer, 10);
  const std::size_t message_size = get32(buffer, 14);
  const auto flags = static_cast<std::uint8_t>(buffer[9]);
  out.index = get32(buffer, 4);
  out.result.kind = static_cast<CellResult::Kind>(static_cast<std::uint8_t>(buffer[8]));
  out.result.gds_kept = (flags & kGdsKept) != 0;
  out.result.ports_kept = (flags & kPortsKept) != 0;
  out.last = (flags & kLast) != 0;
  out.result.error_type.assign(buffer, kHeader, type_size);
  out.result.error_message.assign(buffer, kHeader + type_size, message_size);
  // The payload has no length of its own and takes what is left: a body of 30 with a type of 8 and
  // a message of 5 leaves 3 bytes.
  out.result.payload.assign(buffer, kHeader + type_size + message_size, 4 + body - kHeader - type_size - message_size);
  // Bytes of a following result move to the front, where the next call expects its length.
  buffer.erase(0, 4 + body);
  return true;
}

}  // namespace photonyx::batch::wire
