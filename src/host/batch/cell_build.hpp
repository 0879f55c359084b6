// Building one cell, the same in both batch-build commands: where its files go, the refusal of a
// name that could leave the build's root, writing the component and its ports, and what the
// cell's log says about it.
//
//   CellFiles files{escapes, gds, ports, log};
//   if (files.already_built(skip_existing)) continue;
//   files.make_folders();
//   nb::object failure = host::guarded_step([&] {
//     build_cell(host, name, files, "build tree", [&] { return factory(); });
//     write_text(log, success_sentence(name_text));
//   });
//   if (failure.is_valid()) write_failure(log, "ERROR\n", failure);
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "core/common/errors.hpp"
#include "host/platform.hpp"
#include "host/services.hpp"

namespace photonyx::host::batch {

namespace nb = nanobind;

// Where one cell's files go (file-system bytes). A cell whose name could leave its root
// (core/cli/paths.hpp, escapes_tree) is never built: it has only a log, under the flattened name.
struct CellFiles {
  bool escapes = false;
  std::string gds;    // not used when `escapes`
  std::string ports;  // not used when `escapes`
  std::string log;

  // With skip_existing, a cell whose GDSII file exists is not built again; an escaping name never is.
  bool already_built(bool skip_existing) const;
  // os.makedirs for the folders of the files the cell gets.
  void make_folders() const;
};

// "SUCCESS: Succesfully built 'NAME.gds'.", the log line of a built cell. The users' tools search
// the logs for it, spelling included.
std::string success_sentence(std::string_view cell_name);

// ValueError: cell name 'NAME' would put files outside the <root> (it is absolute or has a '..'
// segment); not built. `root` names the folder the command builds into ("build tree", "build
// directory"); the name appears as Python's repr shows it.
photonyx::ValueError unsafe_name_error(nb::handle cell_name, std::string_view root);

// The record of a failed cell in its log: `header`, then the traceback of `error`.
void write_failure(nb::handle log, std::string_view header, nb::handle error);

// Writes the text that `text()` makes to `path` through the host's guard (maybe_open). The text is
// made inside the guard, so that the guard sees a failure to make it as it sees a failure to write.
// If the guard absorbs an error, the command goes on as after a successful write: the host decides.
template <class MakeText>
void write_guarded(const Services& host, const std::string& path, MakeText&& text) {
  with_context(host.maybe_open(path, "w"), [&](nb::handle stream) { write_text(stream, text()); });
}

// component.write(gds), then its ports (try_get_ports) as JSON to the ports file, through the guard.
void write_cell(const Services& host, nb::handle component, const CellFiles& files);

// Builds one cell: a name that escapes its root is refused (unsafe_name_error) before anything is
// made; otherwise the component that make() gives is written (write_cell). Errors pass on, to the
// caller's guarded step.
template <class Make>
void build_cell(const Services& host, nb::handle cell_name, const CellFiles& files, std::string_view root,
                Make&& make) {
  if (files.escapes) throw unsafe_name_error(cell_name, root);
  write_cell(host, make(), files);
}

}  // namespace photonyx::host::batch
