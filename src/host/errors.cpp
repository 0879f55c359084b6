#include "host/errors.hpp"

#include <nanobind/nanobind.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/batch/files.hpp"
#include "core/common/errors.hpp"
#include "core/yaml/errors.hpp"

namespace nb = nanobind;

namespace photonyx::host {

namespace {

nb::object text(const std::string& s, const char* errors = "surrogatepass") {
  return nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), errors));
}

nb::object optional_text(const std::optional<std::string>& s) { return s ? text(*s) : nb::none(); }

// The YAML reader's error as PyYAML raises it: the same class (yaml.scanner.ScannerError, ...),
// with yaml.Mark objects, so that str() reads as PyYAML's and callers catching yaml.YAMLError or
// looking at problem_mark.line keep working. Core names are the source's name in generalised
// UTF-8 (see lvs/reference.cpp).
void set_yaml_error(const yaml::YamlError& e) {
  nb::module_ module = nb::module_::import_("yaml");
  const nb::object name = text(e.name());
  if (e.kind() == yaml::ErrorKind::Reader) {
    const yaml::YamlError::Reader& r = e.reader();
    nb::object error =
        module.attr("reader").attr("ReaderError")(name, r.position, r.character, text(r.encoding), text(r.reason));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return;
  }
  const nb::object mark_class = module.attr("error").attr("Mark");
  const auto mark = [&](const std::optional<yaml::Mark>& m) -> nb::object {
    if (!m) return nb::none();
    return mark_class(name, m->index, m->line, m->column, nb::none(), nb::none());
  };
  const char* path[2] = {};
  switch (e.kind()) {
    case yaml::ErrorKind::Scanner: path[0] = "scanner", path[1] = "ScannerError"; break;
    case yaml::ErrorKind::Parser: path[0] = "parser", path[1] = "ParserError"; break;
    case yaml::ErrorKind::Composer: path[0] = "composer", path[1] = "ComposerError"; break;
    default: path[0] = "constructor", path[1] = "ConstructorError"; break;
  }
  const yaml::YamlError::Marked& m = e.marked();
  nb::object error = module.attr(path[0]).attr(path[1])(optional_text(m.context), mark(m.context_mark),
                                                        optional_text(m.problem), mark(m.problem_mark));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// OSError(errno, strerror, filename) gives the subclass of the errno value (FileNotFoundError,
// PermissionError, IsADirectoryError), as open() would raise it; the filename is the path decoded
// as os.fsdecode does, which gives back the text the caller passed.
void set_file_error(const yaml::FileError& e) {
  nb::object filename =
      nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
  nb::object error =
      nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.error_number(), e.reason().c_str(), filename.ptr()));
  if (!error.is_valid()) return;  // the call set its own error
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// A batch run's failed system call as Python's own call raises it: OSError(errno, strerror,
// filename[, None, filename2]) gives the errno's subclass, and str() shows both paths, as
// os.replace does; without a path, the OSError of a failed write.
void set_os_error(const batch::OsError& e) {
  const auto decoded = [](const std::string& path) {
    return nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  };
  const char* reason = std::strerror(e.error_number());
  nb::object error;
  if (e.path().empty()) {
    error = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", e.error_number(), reason));
  } else if (e.second_path().empty()) {
    nb::object filename = decoded(e.path());
    if (!filename.is_valid()) return;
    error = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.error_number(), reason, filename.ptr()));
  } else {
    nb::object filename = decoded(e.path());
    nb::object filename2 = decoded(e.second_path());
    if (!filename.is_valid() || !filename2.is_valid()) return;
    error = nb::steal(PyObject_CallFunction(PyExc_OSError, "isOOO", e.error_number(), reason, filename.ptr(), Py_None,
                                            filename2.ptr()));
  }
  if (!error.is_valid()) return;  // the call set its own error
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

}  // namespace

bool set_core_error(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const photonyx::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const photonyx::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const photonyx::KeyError& e) {
    // KeyError's str() is the repr of its argument, so the message is the single argument.
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (const photonyx::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const photonyx::RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const photonyx::OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const yaml::YamlError& e) {
    try {
      set_yaml_error(e);
    } catch (nb::python_error& raised) {
      raised.restore();  // PyYAML itself failed (it is a loading requirement of the modules)
    }
  } catch (const yaml::FileError& e) {
    set_file_error(e);
  } catch (const batch::OsError& e) {
    set_os_error(e);
  } catch (...) {
    return false;
  }
  return true;
}

void register_error_translators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    // Anything else goes on to nanobind's own translators.
    if (!set_core_error(p)) std::rethrow_exception(p);
  });
}

}  // namespace photonyx::host
