/*
 * Digests a cell's inputs into keys that change when an input does. KeyBuilder feeds framed parts
 * into one running SHA-256, so the order of add() calls matters as much as their contents; files
 * are hashed piece by piece and enter a key as their hex digest.
 */
#include "core/batch/content_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/batch/files.hpp"

namespace photonyx::batch {
namespace {

// Feeds a file's bytes to `take`, in pieces, as they are read.
template <class Take>
void read_pieces(const std::string& path, Take&& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) break;
    // A signal interrupted the read before any byte arrived, so it is tried again.
    if (errno == EINTR) continue;
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw OsError(error, path);
  }
  ::close(fd);
}

}  // namespace

KeyBuilder::KeyBuilder(std::string_view kind) { frame(kind); }

void KeyBuilder::frame(std::string_view bytes) {
  std::array<char, 8> length{};
  const auto size = static_cast<std::uint64_t>(bytes.size());
  // The length goes in as eight bytes, lowest first, whatever the machine's byte order: 258
  // becomes 2, 1 and six zeros. Without it the parts "ab", "c" and "a", "bc" would hash alike.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  hash_.update(std::string_view(length.data(), length.size()));
  hash_.update(bytes);
}

KeyBuilder& KeyBuilder::add(std::string_view name, std::string_view bytes) {
  frame(name);
  frame(bytes);
  return *this;
}

KeyBuilder& KeyBuilder::add_file(std::string_view name, const std::string& path) {
  // The file's digest stands for its bytes: the length need not be known before they are read.
  return add(name, file_digest(path));
}

std::string file_digest(const std::string& path) {
  Sha256 hash;
  read_pieces(path, [&](std::string_view piece) { hash.update(piece); });
  return hash.hex();
}

std::string check_key(std::string_view build_key, std::string_view reference_digest, std::string_view options) {
  KeyBuilder key("check");
  key.add("build", build_key).add("reference", reference_digest).add("options", options);
  return key.hex();
}

}  // namespace photonyx::batch
