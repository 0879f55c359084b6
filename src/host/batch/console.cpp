#include "host/batch/console.hpp"

#include "host/platform.hpp"

namespace photonyx::host::batch {

namespace {

// "[" + kind + "] ", built by appending: GCC 12 warns falsely (-Wrestrict) about the same string made
// with operator+ on a one-character literal.
std::string bracketed(std::string_view kind) {
  std::string text;
  text.reserve(kind.size() + 3);
  text.append("[").append(kind).append("] ");
  return text;
}

}  // namespace

CellLine::CellLine(std::string_view kind, nb::handle cell_name)
    : lead_(concat_text({make_text(bracketed(kind)), cell_name, make_text("... ")})) {}

void CellLine::built(const Services& host, const std::string& gds) const {
  host.log_info(concat_text({lead_, make_text("SUCCESS. -> "), path_text(gds)}));
}

void CellLine::failed(const Services& host) const { host.log_error(concat_text({lead_, make_text("FAILED.")})); }

void stop_after_failure(nb::handle error) {
  write_text(standard_output(), "FAILED.\n");
  write_text(standard_error(), concat_text({text_of(error), make_text("\n")}));
  raise_exit(1);
}

}  // namespace photonyx::host::batch
