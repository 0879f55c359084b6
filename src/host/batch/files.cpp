#include "host/batch/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace paths = photonyx::batch::paths;

constexpr const char* kLockName = ".assemble.lock";

[[noreturn]] void raise_os_error(const std::string& path) {
  nb::object name = path_text(path);
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw nb::python_error();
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

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  nb::object a = path_text(from);
  nb::object b = path_text(to);
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
  throw nb::python_error();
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
    if (fd < 0) raise_os_error(path_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) {
        ::close(fd);
        errno = error;
        raise_os_error(path_);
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
        errno = error;
        raise_os_error(path_);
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

}  // namespace photonyx::host::batch
