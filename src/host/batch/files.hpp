// The file-system steps of a batch build that Python's os module would take a detour for: renaming
// a finished file into place, removing what a build leaves behind, the limits of the file system,
// and the lock that keeps a second run off a build tree.
//
//   replace_file(".x.part.gds", "x.gds");          // os.replace: atomic within one file system
//   remove_quietly(".x.part.gds");                 // no error, whatever happened to the file
//   const FileLimits limits = file_limits(log_dir);   // NAME_MAX and PATH_MAX where the files go
//   RunLock lock(log_dir);                          // RuntimeError when another run holds it
#pragma once

#include <cstddef>
#include <string>

namespace photonyx::host::batch {

// os.replace(from, to): an OSError naming both paths when it fails.
void replace_file(const std::string& from, const std::string& to);

// Removes a file if it is there; true when one was removed. Never raises: it runs while a build is
// cleaned up after a failure or an interruption, when there is nobody to report to.
bool remove_quietly(const std::string& path) noexcept;

// True when something (a file or a directory) is at `path`; false for a path no file can have.
bool exists_quietly(const std::string& path) noexcept;

struct FileLimits {
  std::size_t name_max = 255;   // bytes of one path segment
  std::size_t path_max = 4096;  // bytes of a whole path, its terminating NUL included
};

// The limits of the file system holding `folder`, or its nearest existing parent.
FileLimits file_limits(const std::string& folder);

// An advisory lock (flock) on the file ".assemble.lock" in a build tree's log folder, held from
// construction to destruction. The file holds the process id of the run holding it; it is removed
// when the lock is let go. A lock held by another run is a RuntimeError naming the lock file and
// that run's process id, raised at once; nothing is written then. Worker processes forked while
// the lock is held share it: the run holds it until its last worker is gone.
class RunLock {
 public:
  explicit RunLock(const std::string& folder);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace photonyx::host::batch
