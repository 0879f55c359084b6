// The on-error policy of the batch-build commands: "continue" or "stop".
//
//   nb::str policy = normalised_policy(on_error);   // " Stop " -> "stop"; "abort" -> ValueError
//   bool stop = stops_on_error(checked_policy);      // what a (checked) policy means for the build
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace photonyx::host::batch {

namespace nb = nanobind;

inline constexpr std::string_view kContinue = "continue";
inline constexpr std::string_view kStop = "stop";

// The help text of both commands' --on-error option.
inline constexpr const char* kOnErrorHelp =
    "What a failed cell does: 'continue' with the next cell, or 'stop' the command with exit status 1.";

// on_error.strip().lower() (Python's own white space and case rules); a ValueError naming both
// accepted values and showing the normalised text when it is neither. `on_error` must be a text.
nb::str normalised_policy(nb::handle on_error);

// True for "stop". `policy` is what the command's argument check returned; a TypeError names it
// when it is no text.
bool stops_on_error(nb::handle policy);

}  // namespace photonyx::host::batch
