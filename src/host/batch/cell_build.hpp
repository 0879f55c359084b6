// Building one cell, the same in both batch-build commands: the refusal of a cell whose files
// cannot be made where they belong, writing the component and its ports so that no partial file
// ever sits at a final path, and what the cell's log says about it. Where the files go is the
// core's (core/batch/cell_files.hpp).
//
//   CellFiles files = ...;                       // gds, ports, log; refusal when it cannot be built
//   if (already_built(files, skip_existing)) continue;
//   make_folders(files);
//   CellOutputs outputs(files);
//   nb::object failure = host::guarded_step([&] {
//     build_cell(host, files, outputs, [&] { return factory(); });   // written, renamed into place
//     write_text(log, success_sentence(name_text));
//   });
//   if (failure.is_valid()) {
//     outputs.keep_complete();
//     write_failure(log, "ERROR\n", failure);
//     write_text(log, outputs.removal_record());   // an earlier build's files removed, if any
//   }
//   // on an interruption: outputs.discard(), then the log's interrupted record
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "core/batch/cell_files.hpp"
#include "core/common/errors.hpp"
#include "host/platform.hpp"
#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

using photonyx::batch::CellFiles;
using photonyx::batch::FileLimits;
using photonyx::batch::fits_file_system;
using photonyx::batch::interrupted_record;
using photonyx::batch::refused_stem;
using photonyx::batch::success_sentence;

// With skip_existing, a cell whose GDSII file exists is not built again; a refused one never is.
bool already_built(const CellFiles& files, bool skip_existing);
// os.makedirs for the folders of the files the cell gets; a link planted at its log's path is
// removed, so that the log is written in its place and not through it.
void make_folders(const CellFiles& files);

// The refusals, in the order they are tested: each names the cell as Python's repr shows it and
// ends with "; not built". `root` names the folder the command builds into ("build tree", "build
// directory").
//   NUL:       cell name 'a\x00b' holds a NUL character, which no file name can; not built
//   escaping:  cell name '../x' would put files outside the <root> (it is absolute or has a '..'
//              segment); not built
//   too long:  cell name 'xxx...' is too long for the file system: its files would get names over
//              255 bytes or paths over 4096 bytes; not built
std::string nul_refusal(nb::handle cell_name);
std::string escaping_refusal(nb::handle cell_name, std::string_view root);
std::string length_refusal(nb::handle cell_name, const FileLimits& limits);
//   link:      the files of cell 'x' would be written through the symbolic link /p/build/gds/sub
//              (to /elsewhere), which a build never follows; not built
std::string link_refusal(nb::handle cell_name, const std::string& link);

// The first folder of the tree that is a symbolic link on the way to one of the cell's files (its
// GDSII and ports files below `gds_dir`, its log below `log_dir`), or "".
std::string link_in_files(const CellFiles& files, const std::string& gds_dir, const std::string& log_dir);

// The record of a failed cell in its log: `header`, then the traceback of `error`.
void write_failure(nb::handle log, std::string_view header, nb::handle error);

// "<type>: <message>" of an interruption, or "<type>" when it has no message, e.g.
// "KeyboardInterrupt" or "KeyboardInterrupt: terminated (SIGTERM)".
std::string interruption_text(const nb::python_error& e);

// Writes the text that `text()` makes to `path` through the host's guard (maybe_open). The text is
// made inside the guard, so that the guard sees a failure to make it as it sees a failure to write.
// If the guard absorbs an error, the command goes on as after a successful write: the host decides.
template <class MakeText>
void write_guarded(const Services& host, const std::string& path, MakeText&& text) {
  with_context(host.maybe_open(path, "w"), [&](nb::handle stream) { write_text(stream, text()); });
}

// A cell's GDSII and ports files, each written to its partial sibling and renamed into place once
// both are complete. What is at the final paths is always whole: an earlier build's file, or this
// build's.
class CellOutputs {
 public:
  explicit CellOutputs(const CellFiles& files);

  // component.write(partial GDSII); its ports (try_get_ports) as JSON to the partial ports file
  // through the host's guard; then both renamed into place, the GDSII first. If the guard absorbs
  // an error and leaves no partial ports file, there is no ports file to put in place.
  void write(const Services& host, nb::handle component);

  // After a failure: a GDSII file that was written completely still goes into place (a later run
  // with skip-existing then skips the cell, as before); the ports file of an earlier build, which
  // no longer describes that GDSII file, is removed. A failure before this build's GDSII file was
  // complete removes the earlier build's GDSII and ports files instead (remove_outputs): the cell
  // is not built. Partial files go.
  void keep_complete() noexcept;
  // What the failed cell's log ends with after keep_complete(): the line that says an earlier
  // build's files were removed, or "" (core/batch/cell_files.hpp).
  std::string removal_record() const { return photonyx::batch::removed_outputs_record(removed_); }
  // After an interruption: nothing of this build stays at the final paths (like make, which
  // removes a target it was updating), and the partial files go.
  void discard() noexcept;

  bool gds_kept() const { return gds_kept_; }
  bool ports_kept() const { return ports_kept_; }

  // Removes the partial files of `files`, which a process that died while writing them left.
  static void remove_partials(const CellFiles& files) noexcept;

 private:
  const CellFiles& files_;
  std::string gds_partial_;
  std::string ports_partial_;
  bool gds_written_ = false;
  bool gds_kept_ = false;
  bool ports_kept_ = false;
  photonyx::batch::RemovedOutputs removed_;
};

// Builds one cell: a refused cell raises its refusal as a ValueError before anything is made;
// otherwise the component that make() gives is written (CellOutputs::write). Errors pass on, to
// the caller's guarded step.
template <class Make>
void build_cell(const Services& host, const CellFiles& files, CellOutputs& outputs, Make&& make) {
  if (files.refused()) throw photonyx::ValueError(files.refusal);
  outputs.write(host, make());
}

}  // namespace photonyx::host::batch
