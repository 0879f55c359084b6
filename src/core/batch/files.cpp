#include "core/batch/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "core/batch/paths.hpp"

namespace photonyx::batch {
namespace {

constexpr const char* kLockName = ".assemble.lock";

// "[Errno 2] No such file or directory: 'a' -> 'b'", as Python shows the OSError.
std::string os_error_text(int error_number, const std::string& path, const std::string& second_path) {
  std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
  if (!path.empty()) text.append(": '").append(path).append("'");
  if (!second_path.empty()) text.append(" -> '").append(second_path).append("'");
  return text;
}

// The process id the lock file records; 0 when it records none yet. The run holding the lock
// writes it just after taking the lock, so a run that finds the lock taken waits a moment for it.
long holder_of(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid = pid * 10 + (text[i] - '0');
    if (pid > 0 && n > 0 && text[n - 1] == '\n') return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

OsError::OsError(int error_number, std::string path, std::string second_path)
    : photonyx::Error(os_error_text(error_number, path, second_path)),
      errno_(error_number),
      path_(std::move(path)),
      second_path_(std::move(second_path)) {}

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  throw OsError(errno, from, to);
}

void sync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  int result = 0;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int error = errno;
  ::close(fd);
  // A file system that cannot sync a folder (EINVAL) keeps no more than it would without.
  if (result != 0 && error != EINVAL) throw OsError(error, path);
}

bool ends_with_end_of_library(std::string_view bytes) noexcept {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == '\0') --end;
  // The record's last byte is a zero too: padding cannot be told from it, so it is put back.
  static constexpr char kEndLib[4] = {'\x00', '\x04', '\x04', '\x00'};
  if (end < 3) return false;
  return bytes.substr(end - 3, 3) == std::string_view(kEndLib, 3) && end + 1 <= bytes.size();
}

void check_complete_gdsii(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  struct stat st {};
  std::string tail;
  bool whole = false;
  bool regular = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    regular = true;
    // Writers pad a stream to a block at most: 2048 bytes of tail hold its last record.
    const off_t size = st.st_size;
    const off_t from = size > 2048 ? size - 2048 : 0;
    tail.resize(static_cast<std::size_t>(size - from));
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    whole = n == static_cast<ssize_t>(tail.size()) && size >= 4 && ends_with_end_of_library(tail);
  }
  ::close(fd);
  if (whole) return;
  if (!regular) throw photonyx::RuntimeError("the GDSII writer left no regular file at " + path);
  throw photonyx::RuntimeError("the GDSII file " + path + " is incomplete: the writer returned, but the file holds " +
                               std::to_string(st.st_size) +
                               " bytes and does not end with the end-of-library record (is the disk full?)");
}

bool remove_quietly(const std::string& path) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::unlink(path.c_str()) == 0;
}

bool exists_quietly(const std::string& path) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void write_whole_file(const std::string& path, std::string_view bytes) {
  const std::string partial = paths::partial_path(path);
  // A stale partial file (or a link planted in its place) goes first: the one written is new.
  remove_quietly(partial);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw OsError(errno, partial);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      remove_quietly(partial);
      throw OsError(error);
    }
  }
  int synced = 0;
  while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int sync_error = synced != 0 ? errno : 0;
  if (::close(fd) != 0 || sync_error != 0) {
    const int error = sync_error != 0 ? sync_error : errno;
    remove_quietly(partial);
    throw OsError(error);
  }
  try {
    replace_file(partial, path);
    sync_path(paths::dirname(path).empty() ? std::string(".") : paths::dirname(path));
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
}

std::string link_on_the_way(const std::string& root, const std::string& path) {
  const std::string base = paths::normpath(root);
  const std::string folder = paths::dirname(paths::normpath(path));
  if (!paths::is_within(folder, base) || folder.size() <= base.size()) return {};
  std::size_t at = base == "/" ? 1 : base.size() + 1;
  while (at <= folder.size()) {
    std::size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string step = folder.substr(0, end);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return step;
    at = end + 1;
  }
  return {};
}

std::string link_target(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool remove_planted_link(const std::string& path) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) == 0;
}

FileLimits file_limits(const std::string& folder) {
  std::string where = folder;
  while (!where.empty() && !exists_quietly(where)) {
    const std::string parent = paths::dirname(where);
    if (parent == where) break;
    where = parent;
  }
  if (where.empty()) where.assign(1, '.');  // assign("."): GCC 12 warns falsely (-Wrestrict)
  FileLimits limits;
  const long name_max = ::pathconf(where.c_str(), _PC_NAME_MAX);
  const long path_max = ::pathconf(where.c_str(), _PC_PATH_MAX);
  if (name_max > 0) limits.name_max = static_cast<std::size_t>(name_max);
  if (path_max > 0) limits.path_max = static_cast<std::size_t>(path_max);
  return limits;
}

RunLock::RunLock(const std::string& folder) : path_(paths::join(folder, kLockName)) {
  // The run that held the lock removes the file as it lets go; a run that opened the file just
  // before may then hold a lock on a file nobody else sees, so it checks and opens again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP) {
      throw photonyx::RuntimeError("the lock file " + path_ + " is a symbolic link (to " + link_target(path_) +
                                   "), which a run never writes through; remove it, then build again");
    }
    if (fd < 0) throw OsError(errno, path_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) {
        ::close(fd);
        throw OsError(error, path_);
      }
      const long pid = holder_of(fd);
      ::close(fd);
      std::string who = "another run";
      if (pid > 0) who.append(" (process ").append(std::to_string(pid)).append(")");
      throw photonyx::RuntimeError("build tree in use: " + who + " holds the lock " + path_ +
                                   "; one run per build tree at a time, so this run changed nothing");
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      std::string pid = std::to_string(::getpid());
      pid.push_back('\n');
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::unlink(path_.c_str());
        ::close(fd);
        throw OsError(error, path_);
      }
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
  throw photonyx::RuntimeError("cannot take the lock " + path_ + ": it keeps being replaced");
}

RunLock::~RunLock() {
  // Removed before it is let go: a run that opens the name afterwards makes a new lock file.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace photonyx::batch
