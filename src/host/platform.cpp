/*
 * Turns CPython and POSIX calls into C++ helpers whose errors leave as nb::python_error: the
 * Python error is set first, then the exception's constructor takes it from the indicator. Python
 * callables come from one process-wide table, filled by load_platform() or on first use. Texts
 * travel as UTF-8 and paths as file-system bytes, through separate conversion pairs that must not
 * be mixed. Two scope classes swap interpreter-wide state, the sys streams and the warning
 * filters, and put it back in their destructors. Code that touches Python here needs the GIL held.
 */
#include "host/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/batch/paths.hpp"
#include "host/errors.hpp"

namespace photonyx::host {
namespace {

namespace paths = photonyx::batch::paths;

// Python objects this layer calls, looked up once. The struct is deliberately never destroyed: its
// references would otherwise be released by a static destructor after the interpreter is gone.
struct Platform {
  nb::object string_io;
  nb::object json_dumps;
  nb::object print_exception;
  nb::object catch_warnings;
  nb::object simplefilter;
  nb::object typer_exit;
  nb::object typer_bad_parameter;
  nb::object os_remove;
};

// Null until every import and attribute look-up has succeeded, so a non-null pointer means a
// complete table.
Platform* g_platform = nullptr;

// Loads on demand, so a caller may see an import error here if load_platform() has not run before.
const Platform& platform() {
  if (g_platform == nullptr) load_platform();
  return *g_platform;
}

// Reads errno, so nothing that may change it can run between the failing call and this one. Python
// picks the OSError subclass from it: ENOENT gives FileNotFoundError, EEXIST gives
// FileExistsError.
[[noreturn]] void raise_os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

int stat_path(const std::string& path, struct stat& st) {
  // Like os.stat, a path with an embedded NUL byte cannot name a file.
  if (path.find('\0') != std::string::npos) raise_error(PyExc_ValueError, "embedded null byte");
  // c_str() ends at the first NUL, so without the check above "a\0b" would silently query "a".
  // Links are followed, and on failure errno is left for the caller.
  return ::stat(path.c_str(), &st);
}

// Keeps the Python error indicator aside while a destructor calls Python, and puts it back after.
class PendingErrorAside {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  // Null when nothing is pending. Setting null back clears the indicator, so an error raised in
  // between does not leak out of the destructor.
  PendingErrorAside() : value_(PyErr_GetRaisedException()) {}
  ~PendingErrorAside() { PyErr_SetRaisedException(value_); }

 private:
  PyObject* value_;
#else
  PendingErrorAside() { PyErr_Fetch(&type_, &value_, &trace_); }
  // PyErr_Restore steals the three references that PyErr_Fetch handed over, so no decref belongs
  // here.
  ~PendingErrorAside() { PyErr_Restore(type_, value_, trace_); }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
#endif
 public:
  // A copy would give the same references back twice.
  PendingErrorAside(const PendingErrorAside&) = delete;
  PendingErrorAside& operator=(const PendingErrorAside&) = delete;
};

}  // namespace

void load_platform() {
  if (g_platform != nullptr) return;
  auto* p = new Platform;
  p->string_io = nb::module_::import_("io").attr("StringIO");
  p->json_dumps = nb::module_::import_("json").attr("dumps");
  p->print_exception = nb::module_::import_("traceback").attr("print_exception");
  nb::module_ warnings = nb::module_::import_("warnings");
  p->catch_warnings = warnings.attr("catch_warnings");
  p->simplefilter = warnings.attr("simplefilter");
  p->typer_exit = nb::module_::import_("typer").attr("Exit");
  p->typer_bad_parameter = nb::module_::import_("typer").attr("BadParameter");
  p->os_remove = nb::module_::import_("os").attr("remove");
  // Published last: if an import above throws, the pointer stays null and a later call tries
  // again.
  g_platform = p;
}

// ---- errors ------------------------------------------------------------------------------------

void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_key_error(nb::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

bool is_general_error(const nb::python_error& e) noexcept { return e.matches(PyExc_Exception); }

// Three stages: a Python error is handed on as it is, a core error is set by set_core_error, and
// the rest is mapped by type. Each path that reaches the final return has set a Python error,
// which the python_error constructor requires.
nb::python_error to_python_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (nb::python_error& e) {
    return std::move(e);
  } catch (...) {
  }
  if (!set_core_error(p)) {
    try {
      std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      // Must come before the std::exception handler, which would also match std::bad_alloc and
      // turn it into a RuntimeError.
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
  }
  return nb::python_error();
}

std::string type_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

nb::tuple unpack(nb::handle value, std::size_t count) {
  // Both branches yield an owned reference, which the steal below takes over. A value that is not
  // a tuple is iterated to its end before the count is compared, so an endless iterator would not
  // return.
  PyObject* items = PyTuple_Check(value.ptr()) ? Py_NewRef(value.ptr()) : PySequence_Tuple(value.ptr());
  if (items == nullptr) throw nb::python_error();
  nb::tuple t = nb::steal<nb::tuple>(items);
  if (t.size() < count) {
    // With count 3 and two values this reads "not enough values to unpack (expected 3, got 2)".
    raise_error(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                      std::to_string(t.size()) + ")");
  }
  if (t.size() > count) {
    raise_error(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
  }
  return t;
}

bool truth(nb::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// ---- texts -------------------------------------------------------------------------------------

std::string utf8(nb::handle text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied. The explicit size keeps embedded NUL
  // characters.
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // A failure other than an encoding one, such as the TypeError for a value that is not a str,
  // passes on.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // Lone surrogates: encode them as their three bytes, which keeps code-point order.
  PyErr_Clear();
  // For example, U+D800 becomes the bytes ED A0 80; make_text() accepts them back with the same
  // handler.
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string require_text(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_error(PyExc_TypeError, std::string(what) + " must be a text (str), not " + type_name_of(value));
  }
  return utf8(value);
}

nb::str make_text(std::string_view utf8_text) {
  // Mirrors the fallback in utf8(), so lone surrogates survive the round trip; other malformed
  // UTF-8 raises UnicodeDecodeError.
  PyObject* text = PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "surrogatepass");
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

nb::str concat_text(std::initializer_list<nb::handle> parts) {
  // Starting from an empty text makes an empty list yield "". Each pass then replaces the result
  // so far and drops the previous reference.
  nb::object out = nb::steal(PyUnicode_FromStringAndSize("", 0));
  for (nb::handle part : parts) {
    PyObject* joined = PyUnicode_Concat(out.ptr(), part.ptr());
    if (joined == nullptr) throw nb::python_error();
    out = nb::steal(joined);
  }
  return nb::steal<nb::str>(out.release());
}

nb::str text_of(nb::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

nb::str repr_of(nb::handle value) {
  PyObject* text = PyObject_Repr(value.ptr());
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

std::string path_bytes(nb::handle text) {
  // Undecodable bytes that path_text() turned into surrogates become the same bytes again: with a
  // UTF-8 file-system encoding, byte FF is U+DCFF as text.
  nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string fs_path(nb::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr())) return path_bytes(value);
  if (PyBytes_Check(value.ptr())) {
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
  if (!path.is_valid()) {
    // Whatever error the conversion raised is dropped in favour of a TypeError that names the
    // argument.
    PyErr_Clear();
    raise_error(PyExc_TypeError,
                std::string(what) + " must be a path (str or os.PathLike), not " + type_name_of(value));
  }
  // Recurses one level at most, because PyOS_FSPath returns either str or bytes.
  return fs_path(path, what);
}

nb::str path_text(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

// ---- the file system ---------------------------------------------------------------------------

std::string current_directory() {
  std::vector<char> buf(512);
  // ERANGE means the buffer is too small, so it grows 512, 1024, 2048 and so on; other errors are
  // raised as OSError.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw nb::python_error();
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string absolute_path(std::string_view path) {
  // The working directory is not consulted here, so an absolute path still works when that
  // directory has been removed.
  if (paths::is_absolute(path)) return paths::normpath(path);
  return paths::abspath(path, current_directory());
}

std::string real_path(std::string_view path) {
  const std::string absolute = absolute_path(path);
  // With a null buffer realpath allocates the result, which has to be released with free() once
  // copied.
  char* resolved = ::realpath(absolute.c_str(), nullptr);
  if (resolved == nullptr) return absolute;  // nothing there (yet): its absolute path stands for it
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A link to a directory counts as one. A failed stat, including one for lack of permission, reads
// as false, while an embedded NUL raises ValueError.
bool is_directory(const std::string& path) {
  struct stat st {};
  return stat_path(path, st) == 0 && S_ISDIR(st.st_mode);
}

// False for a dangling link, since stat looks at the target.
bool path_exists(const std::string& path) {
  struct stat st {};
  return stat_path(path, st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat_path(path, st) == 0 && S_ISREG(st.st_mode);
}

void make_directories(const std::string& path) {
  if (path.empty()) {
    // No system call has failed here, so errno is set by hand for raise_os_error to read.
    errno = ENOENT;
    raise_os_error(path);
  }
  struct stat st {};
  if (stat_path(path, st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = EEXIST;
    raise_os_error(path);
  }
  // Parents first, as os.makedirs does; a trailing separator names the same directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = paths::dirname(trimmed);
  // For "a/b/c/" the trimmed path is "a/b/c" and the parent "a/b", which is made first if absent.
  // Comparing parent with trimmed stops the recursion when dirname gives back its own input.
  if (!parent.empty() && parent != trimmed && !path_exists(parent)) make_directories(parent);
  // For "x/." the parent step has already provided "x", and mkdir on a "." entry would fail.
  if (paths::basename(trimmed) == ".") return;
  // Another process may create the directory after the stat above, so EEXIST is accepted if a
  // directory is there now. The mode 0777 is narrowed by the umask.
  if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(path))) raise_os_error(path);
}

// The handle is borrowed; it stays valid because the table is kept for the life of the process.
nb::handle file_removal() { return platform().os_remove; }

// ---- streams, buffer, JSON, traceback ---------------------------------------------------------

nb::object new_text_buffer() { return platform().string_io(); }

nb::object text_buffer_value(nb::handle buffer) { return buffer.attr("getvalue")(); }

void write_text(nb::handle stream, std::string_view utf8_text) { stream.attr("write")(make_text(utf8_text)); }

void write_text(nb::handle stream, nb::handle text) { stream.attr("write")(text); }

nb::object json_text(nb::handle value) { return platform().json_dumps(value); }

void print_traceback(nb::handle error, nb::handle stream) {
  platform().print_exception(error, nb::arg("file") = stream);
}

nb::object standard_output() { return nb::borrow(PySys_GetObject("stdout")); }

nb::object standard_error() { return nb::borrow(PySys_GetObject("stderr")); }

namespace {

// Whether `fd` still reaches the file that `copy` was made of (same device and inode).
bool same_open_file(int fd, int copy) {
  struct stat a {};
  struct stat b {};
  // A closed fd makes fstat fail and so counts as different, which leads the destructor to put the
  // copy back.
  return ::fstat(fd, &a) == 0 && ::fstat(copy, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

RedirectedStreams::RedirectedStreams(nb::handle target) {
  // The minimum of 3 keeps the copies clear of the standard descriptors, and close-on-exec keeps
  // them out of programs started meanwhile. A closed descriptor gives -1, which the destructor
  // skips.
  for (int fd = 1; fd <= 2; ++fd) saved_fds_[fd - 1] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  saved_out_ = standard_output();
  if (PySys_SetObject("stdout", target.ptr()) != 0) throw nb::python_error();
  saved_err_ = standard_error();
  if (PySys_SetObject("stderr", target.ptr()) != 0) {
    // Takes the pending error out before Python is called again. The destructor does not run when
    // a constructor throws, so stdout is put back here.
    nb::python_error e;
    PySys_SetObject("stdout", saved_out_.ptr());
    throw e;
  }
}

RedirectedStreams::~RedirectedStreams() {
  // Setting a sys attribute cannot fail short of memory exhaustion; a destructor cannot report it
  // anyway, so whatever was pending is kept and this failure is reported as unraisable.
  const PendingErrorAside aside;
  if (PySys_SetObject("stdout", saved_out_.ptr()) != 0) PyErr_WriteUnraisable(nullptr);
  if (PySys_SetObject("stderr", saved_err_.ptr()) != 0) PyErr_WriteUnraisable(nullptr);
  for (int fd = 1; fd <= 2; ++fd) {
    const int copy = saved_fds_[fd - 1];
    if (copy < 0) continue;
    // If the code inside closed 1 and a newly opened file took that number, the inode differs and
    // dup2 replaces it. dup2 does not carry over close-on-exec, so child processes inherit the
    // restored descriptor.
    if (!same_open_file(fd, copy)) ::dup2(copy, fd);
    ::close(copy);
  }
}

WarningsScope::WarningsScope() {
  manager_ = platform().catch_warnings();
  // Entering saves the current filters, so it must come before simplefilter changes them.
  manager_.attr("__enter__")();
  try {
    platform().simplefilter("ignore");
  } catch (...) {
    // The destructor will not run for a constructor that throws, so the entered manager is left by
    // hand.
    manager_.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
}

WarningsScope::~WarningsScope() {
  const PendingErrorAside aside;
  try {
    manager_.attr("__exit__")(nb::none(), nb::none(), nb::none());
  } catch (nb::python_error& e) {
    // An exception must not escape a destructor, so the error goes to Python's unraisable hook
    // instead.
    e.discard_as_unraisable("restoring the warning settings");
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor has nowhere to report this
  }
}

void raise_usage_error(const std::string& message, const char* param_hint) {
  nb::object error = platform().typer_bad_parameter(make_text(message), nb::arg("param_hint") = param_hint);
  // Setting the finished instance together with its own type raises that very object, with its
  // param_hint intact.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

void raise_exit(int code) {
  // The exit code travels inside the instance.
  nb::object signal = platform().typer_exit(code);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(signal.ptr())), signal.ptr());
  throw nb::python_error();
}

}  // namespace photonyx::host
