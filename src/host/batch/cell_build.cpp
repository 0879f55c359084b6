#include "host/batch/cell_build.hpp"

#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"

namespace photonyx::host::batch {

namespace paths = photonyx::batch::paths;
using photonyx::batch::exists_quietly;
using photonyx::batch::remove_quietly;

bool already_built(const CellFiles& files, bool skip_existing) {
  return !files.refused() && skip_existing && path_exists(files.gds);
}

void make_folders(const CellFiles& files) {
  if (!files.refused()) {
    make_directories(paths::dirname(files.gds));
    make_directories(paths::dirname(files.ports));
  }
  make_directories(paths::dirname(files.log));
  photonyx::batch::remove_planted_link(files.log);
}

std::string link_refusal(nb::handle cell_name, const std::string& link) {
  return "the files of cell " + utf8(repr_of(cell_name)) + " would be written through the symbolic link " + link +
         " (to " + photonyx::batch::link_target(link) + "), which a build never follows; not built";
}

std::string link_in_files(const CellFiles& files, const std::string& gds_dir, const std::string& log_dir) {
  using photonyx::batch::link_on_the_way;
  std::string link = link_on_the_way(gds_dir, files.gds);
  if (link.empty()) link = link_on_the_way(gds_dir, files.ports);
  if (link.empty()) link = link_on_the_way(log_dir, files.log);
  return link;
}

std::string nul_refusal(nb::handle cell_name) {
  return "cell name " + utf8(repr_of(cell_name)) + " holds a NUL character, which no file name can; not built";
}

std::string escaping_refusal(nb::handle cell_name, std::string_view root) {
  return "cell name " + utf8(repr_of(cell_name)) + " would put files outside the " + std::string(root) +
         " (it is absolute or has a '..' segment); not built";
}

std::string length_refusal(nb::handle cell_name, const FileLimits& limits) {
  return "cell name " + utf8(repr_of(cell_name)) + " is too long for the file system: its files would get names over " +
         std::to_string(limits.name_max) + " bytes or paths over " + std::to_string(limits.path_max - 1) +
         " bytes; not built";
}

void write_failure(nb::handle log, std::string_view header, nb::handle error) {
  write_text(log, header);
  print_traceback(error, log);
}

std::string interruption_text(const nb::python_error& e) {
  std::string text = type_name_of(e.value());
  // type_name_of gives the qualified name of a C type ("builtins" is not shown for those).
  const std::string message = utf8(text_of(e.value()));
  if (!message.empty()) text += ": " + message;
  return text;
}

CellOutputs::CellOutputs(const CellFiles& files) : files_(files) {
  if (!files.refused()) {
    gds_partial_ = paths::partial_path(files.gds);
    ports_partial_ = paths::partial_path(files.ports);
  }
}

void CellOutputs::write(const Services& host, nb::handle component) {
  // What a process that died half-way left must not pass for this build's files.
  remove_partials(files_);
  component.attr("write")(path_text(gds_partial_));
  // A writer may return after writing nothing (a full disk): only a whole file, on the disk, counts.
  photonyx::batch::check_complete_gdsii(gds_partial_);
  photonyx::batch::sync_path(gds_partial_);
  gds_written_ = true;
  nb::object ports = host.try_get_ports(component);
  write_guarded(host, ports_partial_, [&] { return json_text(ports); });
  // The data reach the disk before the rename, so that no crash leaves an empty file at a final
  // path; the folders are synced once per run for all its cells (BatchRun), not once per file.
  photonyx::batch::replace_file(gds_partial_, files_.gds);
  gds_kept_ = true;
  // A guard that absorbed an error before the file was made leaves nothing to put in place; the
  // host has decided that the cell goes on as if the write had succeeded.
  if (exists_quietly(ports_partial_)) {
    photonyx::batch::sync_path(ports_partial_);
    photonyx::batch::replace_file(ports_partial_, files_.ports);
    ports_kept_ = true;
  }
}

void CellOutputs::keep_complete() noexcept {
  if (gds_written_ && !gds_kept_) {
    gds_kept_ = ::rename(gds_partial_.c_str(), files_.gds.c_str()) == 0;
  }
  remove_quietly(gds_partial_);
  remove_quietly(ports_partial_);
  if (!gds_kept_) {
    removed_ = photonyx::batch::remove_outputs(files_);
  } else if (!ports_kept_) {
    remove_quietly(files_.ports);
  }
}

void CellOutputs::discard() noexcept {
  remove_quietly(gds_partial_);
  remove_quietly(ports_partial_);
  if (gds_kept_) remove_quietly(files_.gds);
  if (ports_kept_) remove_quietly(files_.ports);
  gds_kept_ = ports_kept_ = false;
}

void CellOutputs::remove_partials(const CellFiles& files) noexcept {
  if (files.refused()) return;
  try {
    remove_quietly(paths::partial_path(files.gds));
    remove_quietly(paths::partial_path(files.ports));
  } catch (...) {  // NOLINT(bugprone-empty-catch): only an allocation can fail here, and this is clean-up
  }
}

}  // namespace photonyx::host::batch
