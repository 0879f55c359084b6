// The file-system steps of a batch run: a whole file put in place in one step, renaming and
// removing what a build leaves behind, the limits of the file system, and the lock that keeps a
// second run off a build tree.
//
//   write_whole_file("/p/build/log/build_report.json", text);   // via ".build_report.part.json"
//   replace_file(".x.part.gds", "x.gds");          // os.replace: atomic within one file system
//   remove_quietly(".x.part.gds");                 // no error, whatever happened to the file
//   const FileLimits limits = file_limits(log_dir);   // NAME_MAX and PATH_MAX where the files go
//   RunLock lock(log_dir);                          // RuntimeError when another run holds it
//
// A failed system call is an OsError: the errno value and the paths it was about, which the host
// turns into the OSError subclass Python's own call would raise (FileNotFoundError, ...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

namespace photonyx::batch {

// A system call that failed: its errno value and none, one or two paths (as os.replace names both).
class OsError : public photonyx::Error {
 public:
  explicit OsError(int error_number, std::string path = {}, std::string second_path = {});
  int error_number() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }  // empty: the call named no file
  const std::string& second_path() const noexcept { return second_path_; }

 private:
  int errno_;
  std::string path_;
  std::string second_path_;
};

// os.replace(from, to): an OsError naming both paths when it fails.
void replace_file(const std::string& from, const std::string& to);

// fsync of the file or folder at `path`, opened without following a link. A file is synced before
// it is renamed into place (a rename alone may reach the disk before the data it names, and a
// crash then leaves an empty file), its folder after the rename. A folder that the file system
// cannot sync (EINVAL) is taken as synced.
void sync_path(const std::string& path);

// Whether `bytes`, a GDSII stream's last bytes, end with its end-of-library record (00 04 04 00),
// followed by nothing but the zero bytes some writers pad a stream with.
bool ends_with_end_of_library(std::string_view bytes) noexcept;

// Checks that the GDSII file at `path` is whole before it counts as written: a regular file (not a
// link), at least one record long, whose last record is the end-of-library record. A writer that
// hit a full disk may return as if it had written the file and leave it empty or cut short: that is
// a RuntimeError naming the file, its size and what it lacks.
void check_complete_gdsii(const std::string& path);

// Removes a file if it is there; true when one was removed. Never raises: it runs while a build is
// cleaned up after a failure or an interruption, when there is nobody to report to.
bool remove_quietly(const std::string& path) noexcept;

// True when something (a file or a directory) is at `path`; false for a path no file can have.
bool exists_quietly(const std::string& path) noexcept;

// Writes `bytes` to the partial sibling of `path` (paths::partial_path), syncs it, renames it into
// place and syncs the folder: a reader never finds half a file at `path`, and a write that fails
// (a full disk) leaves the file that was there as it was and no partial one. The partial file is
// made afresh (O_EXCL, after a stale one is removed) and never through a link. The errors are
// those of Python's open(), write and os.replace: opening names the partial file, writing none.
void write_whole_file(const std::string& path, std::string_view bytes);

// The first existing folder strictly below `root` on the way to the folder of `path` that is a
// symbolic link, or "" when there is none (a folder not made yet is no link). `path` must lie
// below `root` lexically (paths::is_within). A build never writes through such a link: what the
// tree holds would land wherever the link points.
std::string link_on_the_way(const std::string& root, const std::string& path);

// Where the link at `path` points, for a message; "" when it cannot be read.
std::string link_target(const std::string& path);

// Removes a symbolic link planted at `path`, where a file of the build is about to be written, so
// that the file is written in its place and not through it; true when there was one.
bool remove_planted_link(const std::string& path) noexcept;

struct FileLimits {
  std::size_t name_max = 255;   // bytes of one path segment
  std::size_t path_max = 4096;  // bytes of a whole path, its terminating NUL included
};

// The limits of the file system holding `folder`, or its nearest existing parent.
FileLimits file_limits(const std::string& folder);

// An advisory lock (flock) on the file ".assemble.lock" in a build tree's root folder, held from
// construction to destruction. The file holds the process id of the run holding it; it is removed
// when the lock is let go. A lock held by another run is a RuntimeError naming the lock file and
// that run's process id, raised at once; nothing is written then. A link at the lock file's path is
// a RuntimeError naming it (the lock is never written through it). Worker processes forked while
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

}  // namespace photonyx::batch
