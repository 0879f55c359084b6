// The on-error policy of the batch-build commands: "continue" or "stop".
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace photonyx::cli {

namespace nb = nanobind;

inline constexpr std::string_view kContinue = "continue";
inline constexpr std::string_view kStop = "stop";

// on_error.strip().lower() (Python's own white space and case rules); a ValueError naming both
// accepted values and showing the normalised text when it is neither. `on_error` must be a text.
nb::str normalised_policy(nb::handle on_error);

}  // namespace photonyx::cli
