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
  // The mode and flags of Python's open(partial, "w").
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    remove_quietly(partial);  // a stale partial file that could not be opened goes all the same
    throw OsError(error, partial);
  }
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
  if (::close(fd) != 0) {
    const int error = errno;
    remove_quietly(partial);
    throw OsError(error);
  }
  try {
    replace_file(partial, path);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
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
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
