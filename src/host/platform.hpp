// The platform as the batch-build commands see it: texts and paths, the file system, the standard
// streams, an in-memory text buffer, the JSON writer, traceback rendering, the warnings scope, the
// command-line framework's exit signal, and Python's `with` protocol.
//
// Every Python error crosses this layer unchanged, as nanobind::python_error. A guarded step of a
// command (guarded_step) handles only errors of the general class `Exception`, so that a
// KeyboardInterrupt or SystemExit always passes through.
//
//   host::load_platform();                       // once, from a module's init
//   nb::object buffer = host::new_text_buffer();
//   {
//     host::RedirectedStreams redirect(buffer);  // sys.stdout and sys.stderr -> buffer
//     ...                                        // restored when the scope ends, on every path
//   }
//   host::with_context(host_cm, [&](nb::handle stream) { host::write_text(stream, "text"); });
//   nb::object failure = host::guarded_step([&] { build(); });   // invalid when build() succeeded
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

namespace photonyx::host {

namespace nb = nanobind;

// Imports what this layer uses (io, json, traceback, warnings, os, inspect, typing, typer) and keeps
// it for the life of the process. A module calls it from its init; a missing one fails the load.
void load_platform();

// ---- errors ------------------------------------------------------------------------------------

// Sets a Python error of `type` with `message` and throws it as python_error.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);
// KeyError carrying `key` itself, as a dict look-up does.
[[noreturn]] void raise_key_error(nb::handle key);
// True for errors of the general class `Exception`: the only ones a guarded step handles.
bool is_general_error(const nb::python_error& e) noexcept;
// Converts any C++ exception into the Python error of the same meaning (core errors as the module
// boundary maps them, std::bad_alloc as MemoryError, anything else as RuntimeError).
nb::python_error to_python_error(std::exception_ptr p);

// Runs body() as a guarded step. Returns an invalid object when the body ends normally, else the
// exception object of what ended it: a Python error of the general class as it was raised, or a
// core error (core/common/errors.hpp) as the Python exception it maps to, without Python frames.
// Anything else passes on: KeyboardInterrupt, SystemExit, any other C++ exception.
template <class Body>
nb::object guarded_step(Body&& body) {
  try {
    body();
    return nb::object();
  } catch (nb::python_error& e) {
    if (!is_general_error(e)) throw;
    return nb::borrow(e.value());
  } catch (const photonyx::Error&) {
    // The step's record (a log with the traceback) needs the Python exception now, not at the
    // module boundary.
    return nb::borrow(to_python_error(std::current_exception()).value());
  }
}
// The name of a value's type, for messages.
std::string type_name_of(nb::handle value);
// `a, b, ... = value` with `count` targets: any iterable, and Python's ValueError when the number
// of values differs.
nb::tuple unpack(nb::handle value, std::size_t count);
// Python truth of `value` (bool(value)); an error from __bool__ passes on.
bool truth(nb::handle value);

// ---- texts -------------------------------------------------------------------------------------

// A Python text as UTF-8; lone surrogates are kept (surrogatepass), so code-point order survives.
std::string utf8(nb::handle text);
// `value` as UTF-8 when it is a text; otherwise a TypeError that names `what`.
std::string require_text(nb::handle value, const char* what);
nb::str make_text(std::string_view utf8_text);
// The texts joined, in order (str + str + ...).
nb::str concat_text(std::initializer_list<nb::handle> parts);
// str(value), repr(value).
nb::str text_of(nb::handle value);
nb::str repr_of(nb::handle value);

// Paths cross as the file-system encoding (surrogateescape), so names that are not valid UTF-8
// survive the round trip.
std::string path_bytes(nb::handle text);
// A path given as text, bytes or os.PathLike, in the file-system encoding; otherwise a TypeError
// that names `what`.
std::string fs_path(nb::handle value, const char* what);
nb::str path_text(std::string_view bytes);

// ---- the file system ---------------------------------------------------------------------------

std::string current_directory();
// posixpath.abspath: absolute, with "." and ".." folded lexically; links are not resolved.
std::string absolute_path(std::string_view path);
// os.path.realpath where something exists: absolute, links resolved; the absolute path otherwise.
std::string real_path(std::string_view path);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// os.makedirs(path, exist_ok=True): creates missing parents; an existing directory is fine; an
// existing non-directory raises FileExistsError; other failures raise the matching OSError.
void make_directories(const std::string& path);
// os.remove, as a Python callable, for the host's `maybe` wrapper.
nb::handle file_removal();

// ---- streams, buffer, JSON, traceback ---------------------------------------------------------

nb::object new_text_buffer();                     // io.StringIO()
nb::object text_buffer_value(nb::handle buffer);  // buffer.getvalue()
void write_text(nb::handle stream, std::string_view utf8_text);
void write_text(nb::handle stream, nb::handle text);
nb::object json_text(nb::handle value);  // json.dumps(value), the default settings
// traceback.print_exception(error, file=stream): the chain of calls, then type and message.
void print_traceback(nb::handle error, nb::handle stream);
nb::object standard_output();  // the current sys.stdout
nb::object standard_error();   // the current sys.stderr

// Points sys.stdout, then sys.stderr, at `target`; the destructor puts back the streams it found,
// stdout first, whatever ends the scope. The process's descriptors 1 and 2 are kept too: code run
// inside that closes or replaces them (os.close(1)) finds them back as they were, so that what the
// command prints afterwards, and its exit status, are not lost with them.
class RedirectedStreams {
 public:
  explicit RedirectedStreams(nb::handle target);
  ~RedirectedStreams();
  RedirectedStreams(const RedirectedStreams&) = delete;
  RedirectedStreams& operator=(const RedirectedStreams&) = delete;

 private:
  nb::object saved_out_;
  nb::object saved_err_;
  int saved_fds_[2] = {-1, -1};  // copies of descriptors 1 and 2, -1 where there was none
};

// Saves Python's warning settings and ignores every warning until the scope ends, then restores
// them (warnings.catch_warnings() + simplefilter("ignore")), whatever ends the scope.
class WarningsScope {
 public:
  WarningsScope();
  ~WarningsScope();
  WarningsScope(const WarningsScope&) = delete;
  WarningsScope& operator=(const WarningsScope&) = delete;

 private:
  nb::object manager_;
};

// Raises the command-line framework's exit signal, typer.Exit(code).
[[noreturn]] void raise_exit(int code);
// Raises the command line's usage error for a refused value, typer.BadParameter(message,
// param_hint=param_hint): "Invalid value for 'path': <message>", exit status 2 at the command line.
[[noreturn]] void raise_usage_error(const std::string& message, const char* param_hint);

// ---- the `with` protocol -----------------------------------------------------------------------

// e's traceback, or None when it has none (an error raised from C++ has no Python frames).
inline nb::object traceback_or_none(const nb::python_error& e) {
  nb::object trace = e.traceback();
  return trace.is_valid() ? trace : nb::none();
}

// Runs body(entered value) inside the context manager `manager`, as Python's `with` does: an error
// from the body is handed to __exit__; if __exit__ absorbs it, with_context returns false and the
// caller goes on as after a `with` block; otherwise the error passes on. Returns true when the body
// ended normally. A C++ exception from the body reaches __exit__ as its Python equivalent.
template <class Body>
bool with_context(nb::handle manager, Body&& body) {
  nb::object exit = manager.attr("__exit__");
  nb::object entered = manager.attr("__enter__")();
  try {
    body(nb::handle(entered));
  } catch (nb::python_error& e) {
    if (!truth(exit(e.type(), e.value(), traceback_or_none(e)))) throw;
    return false;
  } catch (...) {
    nb::python_error e = to_python_error(std::current_exception());
    if (!truth(exit(e.type(), e.value(), traceback_or_none(e)))) throw e;
    return false;
  }
  exit(nb::none(), nb::none(), nb::none());
  return true;
}

}  // namespace photonyx::host
