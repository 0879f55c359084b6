// Content keys: what a cell's result depends on, digested, so that a run can tell a cell whose
// result would come out as last time (every input the same, byte for byte) from one that must be
// built or checked again.
//
// Two keys make a check's key: the cell's build key (what building the cell reads: its source,
// and whatever else a BuildKeys of the command covers) and the check's own inputs (the reference
// netlist's bytes, the check's options). A key is the SHA-256 of its named parts, each part's
// name and bytes framed by their lengths: no two lists of parts give the same key.
//
//   KeyBuilder build("build");
//   build.add_file("source", "/p/pics/mzi.py");            // its bytes, as a digest
//   build.add("versions", "photonyx 0.1.0; KLayout 0.30.12; Python 3.11.7");
//   const std::string key = check_key(build.hex(), file_digest("/p/references/mzi.yml"),
//                                     "tolerance=0.01; extra_checks=1");
//
// A BuildKeys gives the build key of each cell of a run by the run's numbering; a command picks
// one. A cell without a build key (nothing tells what it depends on) has no check key either, and
// is always checked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/sha256.hpp"

namespace photonyx::batch {

class KeyBuilder {
 public:
  // `kind` names what the key is of ("build", "check"): keys of two kinds never agree.
  explicit KeyBuilder(std::string_view kind);
  KeyBuilder& add(std::string_view name, std::string_view bytes);
  // The part `name` holds the file's bytes; an OsError naming the file when it cannot be read.
  KeyBuilder& add_file(std::string_view name, const std::string& path);
  // 64 lower-case hexadecimal digits.
  std::string hex() const { return hash_.hex(); }

 private:
  void frame(std::string_view bytes);
  Sha256 hash_;
};

// The SHA-256 of a file's bytes, read in pieces; an OsError naming the file when it cannot be
// opened or read.
std::string file_digest(const std::string& path);

// The key of a check of a cell: its build key, the digest of the reference it is checked against,
// and the check's options as a text (the same options always give the same text).
std::string check_key(std::string_view build_key, std::string_view reference_digest, std::string_view options);

// Where a run gets each cell's build key.
class BuildKeys {
 public:
  virtual ~BuildKeys() = default;
  // The build key of cell `index` (the run's numbering), or nothing when it cannot be told.
  virtual std::optional<std::string> build_key(std::size_t index) = 0;
};

}  // namespace photonyx::batch
