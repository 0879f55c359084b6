// Maps the core's typed errors (core/common/errors.hpp) onto Python exceptions.
//
// Every module calls register_error_translators() once from its NB_MODULE body. Python exceptions
// raised by host objects cross the facade unchanged (nanobind's python_error), so a KeyboardInterrupt
// or SystemExit is never turned into anything else.
#pragma once

namespace photonyx::host {

void register_error_translators();

}  // namespace photonyx::host
