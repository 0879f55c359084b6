// The one place where errors of the C++ core become Python exceptions.
//
// The core's typed errors (core/common/errors.hpp) become the Python exception of the same name:
// photonyx::TypeError, ValueError, KeyError, IndexError, RuntimeError and OverflowError. The native YAML reader's
// (core/yaml/errors.hpp) become what PyYAML and open() raise:
//   yaml::YamlError  -> PyYAML's own class of that kind (yaml.reader.ReaderError,
//                       yaml.scanner.ScannerError, yaml.parser.ParserError,
//                       yaml.composer.ComposerError, yaml.constructor.ConstructorError), with
//                       yaml.Mark marks: except yaml.YAMLError keeps working;
//   yaml::FileError  -> OSError(errno, strerror, filename), which is the errno's subclass
//                       (FileNotFoundError, PermissionError, IsADirectoryError), as open() raises it.
// A batch run's failed system call (core/batch/files.hpp) becomes the OSError Python's own call
// would raise:
//   batch::OsError   -> OSError(errno, strerror[, filename[, None, filename2]]), as os.replace names
//                       both paths and a failed write names none.
//
// Module code therefore throws core errors and never sets a Python error itself. The mapping runs
// at three points, all in the facade: nanobind's exception translators (registered by every
// module's init, host/module_init.hpp) for what leaves a bound function, the module init itself,
// and the guarded steps and `with` blocks of host/platform.hpp, which need the exception object
// there and then. Python exceptions raised by host objects cross the facade unchanged (nanobind's
// python_error), so a KeyboardInterrupt or SystemExit is never turned into anything else.
#pragma once

#include <exception>

namespace photonyx::host {

void register_error_translators();

// Sets the Python error of the core error in `p`, as the translators do; false (and nothing set)
// when `p` holds no core error.
bool set_core_error(const std::exception_ptr& p);

}  // namespace photonyx::host
