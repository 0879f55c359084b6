#include "core/yaml/file_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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

std::string too_large(const std::string& path, std::size_t max_bytes) {
  return python_text_repr(path) + " holds more than " + std::to_string(max_bytes) +
         " bytes, the most the YAML reader reads from one file";
}

}  // namespace

std::string read_file(const std::string& path, const ReadOptions& options) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  Source source(path, options.interrupts);
  if (source.size() > options.max_bytes) throw ValueError(too_large(path, options.max_bytes));
  std::string out;
  if (source.size() > 0) out.reserve(source.size());
  detail::StreamCheck check(path);
  char chunk[1 << 16];
  for (;;) {
    // Never more than one byte past the limit: enough to know it was passed.
    const std::size_t room = std::min(sizeof chunk, options.max_bytes + 1 - std::min(out.size(), options.max_bytes));
    const std::size_t got = source.read(chunk, room);
    // Refused before the byte past the limit is kept: a stream that never ends costs the limit.
    if (out.size() + got > options.max_bytes) throw ValueError(too_large(path, options.max_bytes));
    out.append(chunk, got);
    check.feed(out, got == 0);
    if (got == 0) return out;
    source.check();
  }
}

}  // namespace photonyx::yaml
