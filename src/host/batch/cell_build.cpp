#include "host/batch/cell_build.hpp"

#include "core/cli/paths.hpp"

namespace photonyx::host::batch {

namespace paths = photonyx::cli::paths;

bool CellFiles::already_built(bool skip_existing) const { return !escapes && skip_existing && path_exists(gds); }

void CellFiles::make_folders() const {
  if (!escapes) {
    make_directories(paths::dirname(gds));
    make_directories(paths::dirname(ports));
  }
  make_directories(paths::dirname(log));
}

std::string success_sentence(std::string_view cell_name) {
  return "SUCCESS: Succesfully built '" + std::string(cell_name) + ".gds'.";
}

photonyx::ValueError unsafe_name_error(nb::handle cell_name, std::string_view root) {
  return photonyx::ValueError("cell name " + utf8(repr_of(cell_name)) + " would put files outside the " +
                              std::string(root) + " (it is absolute or has a '..' segment); not built");
}

void write_failure(nb::handle log, std::string_view header, nb::handle error) {
  write_text(log, header);
  print_traceback(error, log);
}

void write_cell(const Services& host, nb::handle component, const CellFiles& files) {
  component.attr("write")(path_text(files.gds));
  nb::object ports = host.try_get_ports(component);
  write_guarded(host, files.ports, [&] { return json_text(ports); });
}

}  // namespace photonyx::host::batch
