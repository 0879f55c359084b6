// What a build with --skip-unchanged remembers of each cell, and how the next run decides from it
// whether the cell must be built again, and why: ninja's build log and discovered dependencies,
// with content digests deciding where ninja compares times.
//
// A cell's record holds its key (the SHA-256 of everything below), the facts of the run that built
// it (its kind, the versions, the PDK, the options that change what is written), every file its
// build read as Python code or as a template with its digest and its (size, mtime_ns), and the
// digests of the files it wrote.
//
//   FileProbe probe;                               // stats and digests, each path once per run
//   const std::optional<std::string> why = why_build(last, now, probe, shown);
//   if (!why) keep it;                             // unchanged
//   else build it, then record = make_record(now, inputs, outputs, seconds);
//
// A file whose size and mtime_ns are those recorded is taken to hold the recorded bytes and is not
// read (git's index does the same); a digest decides when either differs, so a touched file
// changes nothing. A time less than two seconds old is not recorded (a later write in the same
// tick would pass for the same file): such a file's digest decides next time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace photonyx::batch {

// A file as a build read or wrote it.
struct FileFacts {
  std::string path;    // absolute, file-system bytes
  std::string digest;  // SHA-256, 64 hexadecimal digits
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// What the run knows of a cell before it builds it.
struct CellFacts {
  std::string name;      // UTF-8
  std::string kind;      // "python", "picyml", "pdk"
  std::string source;    // the file that defines it; empty when none can be told
  std::string versions;  // photonyx, KLayout, Python
  std::string pdk;       // "demo 0.1.0", or the PDK's name and the digest of its files
  // The options that change what is written, as the command line names them, with their values.
  std::vector<std::pair<std::string, std::string>> options;
  std::string gds;  // the files it writes (file-system bytes)
  std::string ports;
};

struct CellRecordOnDisk {
  std::string key;
  std::string kind;
  std::string source;
  std::string versions;
  std::string pdk;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<FileFacts> inputs;  // the source first, then what its build read, sorted by path
  std::optional<FileFacts> gds;
  std::optional<FileFacts> ports;  // none when the build wrote no ports file
  double seconds = 0;
};

// The size and mtime_ns of a file, and its digest when asked, each told once per run: a module that
// a thousand cells import is looked at once.
class FileProbe {
 public:
  struct Stat {
    bool present = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  // Only a regular file is present: a FIFO planted where a module was must not block the run.
  const Stat& stat(const std::string& path);
  // The digest of the file's bytes now; nothing when it cannot be read.
  std::optional<std::string> digest(const std::string& path);
  // The file's facts as it is now; nothing when it is not there or cannot be read.
  std::optional<FileFacts> facts(const std::string& path);
  // Whether the file still holds `recorded`'s bytes, by size and mtime_ns, else by its digest.
  bool same(const FileFacts& recorded);

 private:
  std::unordered_map<std::string, Stat> stats_;
  std::unordered_map<std::string, std::optional<std::string>> digests_;
};

// The key of a cell built from `now` with these inputs.
std::string build_key(const CellFacts& now, const std::vector<FileFacts>& inputs);

// Why the cell must be built, as --explain says it; nothing when it is unchanged. `last` is its
// record (null: no earlier build); `shown` turns a path into the text the line shows. The reasons,
// in the order they are tested:
//   no earlier build
//   photonyx changed                                 (photonyx, KLayout or Python)
//   options changed: --pdk
//   PDK changed: demo 0.1.0 -> 0.2.0
//   source changed: demo_pics/mzi.py
//   imported module changed: demo_pics/placing.py    (the first, by path, of those that changed)
//   output missing: build/gds/mzi.gds
//   output changed since it was written
// `refreshed` is set to true when a file the record names was found unchanged by its digest after
// its size or mtime moved: the caller may store the new times (`last` is updated in place), so that
// the next run takes the fast path again.
std::optional<std::string> why_build(CellRecordOnDisk* last, const CellFacts& now, FileProbe& probe,
                                     const std::function<std::string(const std::string&)>& shown, bool& refreshed);

// The record of a cell just built.
CellRecordOnDisk make_record(const CellFacts& now, std::vector<FileFacts> inputs, std::optional<FileFacts> gds,
                             std::optional<FileFacts> ports, double seconds);

}  // namespace photonyx::batch
