// Typed errors of the pure C++ core.
//
// The core raises these and nothing else for bad input; the host facade maps each onto the Python
// exception of the same meaning (host/errors.hpp), once, at the module boundary:
//
//   photonyx::TypeError   -> TypeError     a value of the wrong kind
//   photonyx::ValueError  -> ValueError    a value of the right kind that is refused
//   photonyx::KeyError    -> KeyError      a look-up by key that finds nothing
//   photonyx::IndexError  -> IndexError    a position out of range
//   photonyx::RuntimeError -> RuntimeError a step that cannot go on, although its input was accepted
//
// Messages are meant for the user: say what was wrong and where, e.g.
//   throw photonyx::KeyError("instances", "reference netlist has no 'instances' entry");
#pragma once

#include <stdexcept>
#include <string>

namespace photonyx {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

class IndexError : public Error {
 public:
  using Error::Error;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

// Carries the missing key besides the message, so that a caller can tell which key it was without
// parsing text.
class KeyError : public Error {
 public:
  KeyError(std::string key, const std::string& message);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

}  // namespace photonyx
