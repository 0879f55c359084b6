// Maps the core's typed errors (core/common/errors.hpp) onto the Python exceptions of the same name
// (TypeError, ValueError, KeyError, IndexError, RuntimeError), and the native YAML reader's
// (core/yaml/errors.hpp):
//   yaml::YamlError  -> PyYAML's own class of that kind (yaml.reader.ReaderError,
//                       yaml.scanner.ScannerError, yaml.parser.ParserError,
//                       yaml.composer.ComposerError, yaml.constructor.ConstructorError), with
//                       yaml.Mark marks: except yaml.YAMLError keeps working;
//   yaml::FileError  -> OSError(errno, strerror, filename), which is the errno's subclass
//                       (FileNotFoundError, PermissionError, IsADirectoryError), as open() raises it.
//
// Every module calls register_error_translators() once from its NB_MODULE body. Python exceptions
// raised by host objects cross the facade unchanged (nanobind's python_error), so a KeyboardInterrupt
// or SystemExit is never turned into anything else.
#pragma once

#include <exception>

namespace photonyx::host {

void register_error_translators();

// Sets the Python error of the core error in `p`, as the translators do; false (and nothing set)
// when `p` holds no core error.
bool set_core_error(const std::exception_ptr& p);

}  // namespace photonyx::host
