// What a native function's parameters need from the host: the annotations its signature shows
// (function.hpp), and the checks of the values a call gives, each refusal worded by the function.
//
//   nb::object ref_type = host::union_of(host::text_type(), host::path_like_of(host::text_type()));
//   host::TextPath ref = host::text_path(arguments.ref, "f(): ref must be the path of the netlist file");
//   std::string bytes = read(ref.file_system_path());
//   double t = host::number(arguments.tolerance, "f(): tolerance must be a number of micrometres (float)");
//
// Each check runs once, where the binding receives the value; what it returns needs no checking
// again further in.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace photonyx::host {

namespace nb = nanobind;

// ---- annotations -------------------------------------------------------------------------------

nb::object text_type();   // str
nb::object float_type();  // float
nb::object bool_type();   // bool
nb::object dict_type();   // dict
// a | b, as a signature shows a union (types.UnionType, or typing's union of a typing form).
nb::object union_of(nb::handle a, nb::handle b);
// os.PathLike[t]
nb::object path_like_of(nb::handle t);

// ---- values ------------------------------------------------------------------------------------

// A path given as a text, or as an os.PathLike whose __fspath__ gives a text.
class TextPath {
 public:
  explicit TextPath(nb::str text) : text_(std::move(text)) {}

  // The path as a text: as given, or as __fspath__ gave it.
  const nb::str& text() const { return text_; }
  // The path as the system's open() takes it (os.fsencode: the file-system encoding with
  // surrogateescape). A text the encoding cannot take raises UnicodeEncodeError here, as open() would.
  std::string file_system_path() const;
  // The path as messages show the file: UTF-8, lone surrogates kept.
  std::string display_name() const;

 private:
  nb::str text_;
};

// Checks a path argument: a text, or a path object (a type with __fspath__) whose path is a text;
// the error of __fspath__ itself passes unchanged. Refused with
//   TypeError   "<refusal>, a text (str) or an os.PathLike, not <type>" (for a path object:
//               "not <type> whose path is <type of its path>"), bytes of either included;
//   ValueError  "embedded null byte" for a text with a NUL, which the system would read as another
//               path, the one up to the NUL.
TextPath text_path(nb::handle given, const std::string& refusal);

// A number argument as a double: a float, an int (float(value): too large an int raises
// OverflowError) or a subclass of either; a bool is refused, since True would pass for 1.
// Refused with TypeError "<refusal>, not <type>".
double number(nb::handle value, const std::string& refusal);

}  // namespace photonyx::host
