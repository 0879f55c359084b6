#include "core/yaml/file_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "core/yaml/errors.hpp"
#include "core/yaml/input.hpp"

namespace photonyx::yaml {

namespace {

// open(2) and read(2) of read_file, with the waits of a pipe or a FIFO made interruptible: the file
// is opened without blocking (a FIFO without a writer does not hold up open()), and poll(2) waits
// for bytes, a tenth of a second at a time, asking the host in between.
class Source {
 public:
  Source(const std::string& path, Interrupts* interrupts) : path_(path), interrupts_(interrupts) {
    for (;;) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ >= 0) break;
      if (errno != EINTR) throw FileError(errno, path);
      check();
    }
    struct stat st {};
    const int error_number = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error_number != 0) {
      ::close(fd_);  // no destructor for an object that was never made
      fail(error_number);
    }
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool regular() const noexcept { return regular_; }
  std::size_t size() const noexcept { return size_; }  // of a regular file; 0 otherwise

  // Up to `n` bytes into `into`; 0 at the end of the file.
  std::size_t read(char* into, std::size_t n) {
    for (;;) {
      if (!regular_) wait_readable();
      const ssize_t got = ::read(fd_, into, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        check();
        continue;
      }
      fail(errno);
    }
  }

  void check() const {
    if (interrupts_ != nullptr) interrupts_->check();
  }

 private:
  [[noreturn]] void fail(int error_number) const { throw FileError(error_number, path_); }

  // Until the file has bytes or its end: a FIFO that no writer has opened yet reports neither.
  void wait_readable() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto wait = [&p] { return ::poll(&p, 1, 100); };
      const int ready = interrupts_ != nullptr ? interrupts_->blocking(wait) : wait();
      const int error_number = errno;
      check();
      if (ready > 0) return;  // POLLIN, POLLHUP (no writer left) or POLLERR: read() tells which
      if (ready < 0 && error_number != EINTR) fail(error_number);
    }
  }

  const std::string& path_;
  Interrupts* interrupts_;
  int fd_ = -1;
  bool regular_ = false;
  std::size_t size_ = 0;
};

// The bytes read so far. A regular file's go into one string of the size the file had when it was
// opened; a pipe's (and whatever a regular file grew by meanwhile) into blocks mapped for it, which
// take() copies into one string, unmapping each block once copied. A string that grows as the
// bytes come would double its storage and copy what it holds on the way: at the limit, twice the
// limit in memory for a moment. The blocks are mapped, not allocated, so that each one's memory
// goes back to the system when it is unmapped, whatever the allocator keeps of what it frees: the
// peak is the bytes plus one block.
class Accumulated {
 public:
  explicit Accumulated(std::size_t expected) {
    if (expected > 0) head_.reserve(expected);
  }

  std::size_t size() const noexcept { return size_; }

  void append(const char* bytes, std::size_t n) {
    size_ += n;
    if (blocks_.empty()) {
      const std::size_t k = std::min(n, head_.capacity() - head_.size());
      head_.append(bytes, k);
      bytes += k;
      n -= k;
    }
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().used == kBlock) blocks_.emplace_back();
      Block& b = blocks_.back();
      const std::size_t k = std::min(n, kBlock - b.used);
      std::memcpy(b.bytes + b.used, bytes, k);
      b.used += k;
      bytes += k;
      n -= k;
    }
  }

  std::string take() && {
    if (blocks_.empty()) return std::move(head_);
    std::string out = std::move(head_);
    out.reserve(size_);
    for (Block& b : blocks_) {
      out.append(b.bytes, b.used);
      b.release();
    }
    blocks_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  struct Block {
    Block() {
      void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      bytes = static_cast<char*>(p);
    }
    ~Block() { release(); }
    Block(Block&& other) noexcept : bytes(std::exchange(other.bytes, nullptr)), used(other.used) {}
    Block& operator=(Block&&) = delete;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void release() noexcept {
      if (bytes != nullptr) ::munmap(bytes, kBlock);
      bytes = nullptr;
    }
    char* bytes = nullptr;
    std::size_t used = 0;
  };

  std::string head_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

std::string too_large(const std::string& path, std::size_t max_bytes) {
  return python_text_repr(path) + " holds more than " + std::to_string(max_bytes) +
         " bytes, the most the YAML reader reads from one file";
}

}  // namespace

std::string read_file(const std::string& path, const ReadOptions& options) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  Source source(path, options.interrupts);
  if (source.size() > options.max_bytes) throw ValueError(too_large(path, options.max_bytes));
  Accumulated out(source.size());
  detail::StreamCheck check(path);
  char chunk[1 << 16];
  for (;;) {
    // Never more than one byte past the limit: enough to know it was passed.
    const std::size_t room = std::min(sizeof chunk, options.max_bytes + 1 - std::min(out.size(), options.max_bytes));
    const std::size_t got = source.read(chunk, room);
    // Refused before the byte past the limit is kept: a stream that never ends costs the limit.
    if (out.size() + got > options.max_bytes) throw ValueError(too_large(path, options.max_bytes));
    out.append(chunk, got);
    check.feed(std::string_view(chunk, got), got == 0);
    if (got == 0) return std::move(out).take();
    source.check();
  }
}

}  // namespace photonyx::yaml
