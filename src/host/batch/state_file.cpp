/*
 * Keeps a run's remembered cells on disk as JSON, using Python's pathlib and json modules, so
 * callers must hold the GIL. The reader checks the same three keys that the writer sets, and turns
 * general failures into a problem text beside an empty dict. The writer lets its errors reach the
 * caller.
 */
#include "host/batch/state_file.hpp"

#include <filesystem>
#include <system_error>

#include "core/batch/files.hpp"
#include "core/common/errors.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {

StateDocument read_state_file(const std::string& path, const char* format, int version) {
  StateDocument state;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), error);
  if (error || status.type() == std::filesystem::file_type::not_found) return state;
  // Opening a FIFO for reading could block until a writer appears, so the type is checked first.
  if (status.type() != std::filesystem::file_type::regular) {
    state.problem = "is not a regular file";
    return state;
  }
  nb::object loaded;
  try {
    nb::object text =
        nb::module_::import_("pathlib").attr("Path")(path_text(path)).attr("read_text")(nb::arg("encoding") = "utf-8");
    loaded = nb::module_::import_("json").attr("loads")(text);
  } catch (nb::python_error& e) {
    if (!is_general_error(e)) throw;
    state.problem = "cannot be read: " + utf8(text_of(e.value()));
    return state;
  } catch (const photonyx::Error& e) {
    state.problem = std::string("cannot be read: ") + e.what();
    return state;
  }
  // The order matters: each key is known to exist before its lookup, which would otherwise raise
  // outside the try. Values compare by Python equality, so a stored 1.0 matches version 1, but "1"
  // does not.
  const bool ours = nb::isinstance<nb::dict>(loaded) && nb::borrow<nb::dict>(loaded).contains("format") &&
                    nb::borrow<nb::dict>(loaded).contains("version") &&
                    nb::borrow<nb::dict>(loaded).contains("cells") && nb::str(format).equal(loaded["format"]) &&
                    nb::int_(version).equal(loaded["version"]) && nb::isinstance<nb::dict>(loaded["cells"]);
  if (!ours) {
    state.problem = std::string("is not a state file of this version (") + format + " " + std::to_string(version) + ")";
    return state;
  }
  state.cells = nb::borrow<nb::dict>(loaded["cells"]);
  return state;
}

void write_state_file(const std::string& path, const char* format, int version, nb::handle cells) {
  nb::dict document;
  document["format"] = format;
  document["version"] = version;
  document["cells"] = cells;
  // Serialising comes before any write, so cells that JSON cannot represent raise while the
  // previous file is still untouched.
  nb::object text =
      nb::module_::import_("json").attr("dumps")(document, nb::arg("indent") = 1, nb::arg("sort_keys") = true);
  std::string bytes = utf8(text);
  bytes.push_back('\n');
  photonyx::batch::write_whole_file(path, bytes);
}

}  // namespace photonyx::host::batch
