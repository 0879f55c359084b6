#include "host/batch/console.hpp"

#include <sys/ioctl.h>

#include <cstdlib>
#include <string_view>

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

namespace {

bool environment_says(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The stream's terminal width; 80 when it does not tell.
std::size_t columns_of(nb::handle stream) {
  try {
    const int fd = nb::cast<int>(stream.attr("fileno")());
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  } catch (nb::python_error&) {  // NOLINT(bugprone-empty-catch): no descriptor, no width
  } catch (nb::cast_error&) {    // NOLINT(bugprone-empty-catch)
  }
  return 80;
}

void flush(nb::handle stream) {
  if (nb::hasattr(stream, "flush")) stream.attr("flush")();
}

}  // namespace

ProgressLine::ProgressLine() : stream_(standard_error()) {
  if (environment_says("CI")) return;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return;
  try {
    active_ = !stream_.is_none() && nb::hasattr(stream_, "isatty") && truth(stream_.attr("isatty")());
  } catch (nb::python_error& e) {
    if (!is_general_error(e)) throw;
    active_ = false;  // a closed or odd stream: no status line
  }
}

void ProgressLine::draw(std::size_t k, std::size_t n, nb::handle cell_name) {
  if (!active_) return;
  // A name with a line break or another control character is shown as its repr: the line stays one.
  nb::str name = text_of(cell_name);
  if (!truth(name.attr("isprintable")())) name = repr_of(name);
  std::string counts = "[";
  counts.append(std::to_string(k)).append("/").append(std::to_string(n)).append("] ");
  show(concat_text({make_text(counts), name}));
}

void ProgressLine::show(nb::str line) {
  if (!active_) return;
  nb::str text = concat_text({make_text("\r"), line});
  // One column stays free: a line that fills the terminal's width wraps on some terminals.
  const std::size_t width = columns_of(stream_);
  const auto length = static_cast<std::size_t>(PyUnicode_GetLength(text.ptr()));
  if (length > width) {
    text = nb::steal<nb::str>(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(width)));
    if (!text.is_valid()) throw nb::python_error();
  }
  write_text(stream_, concat_text({text, make_text("\x1b[K")}));
  flush(stream_);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  drawn_ = false;
  write_text(stream_, "\r\x1b[K");
  flush(stream_);
}

}  // namespace photonyx::host::batch
