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
//   photonyx::OverflowError -> OverflowError a number too large for the kind it must become
//
// Messages are meant for the user: say what was wrong and where, e.g.
//   throw photonyx::KeyError("instances", "reference netlist has no 'instances' entry");
//
// An error about one node of a loaded document can carry that node (NodePath), so that a caller
// who knows where the node stands in the source can put the place before the message, whatever
// the error's type, and rethrow the same object:
//   throw photonyx::at_node(photonyx::TypeError("'nets' must be a sequence"), {nets_position});
//   ...
//   } catch (photonyx::Error& e) {
//     if (const photonyx::NodePath* node = e.node()) e.set_where("ref.yml:3:5: ");
//     throw;   // what() is now "ref.yml:3:5: 'nets' must be a sequence"
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace photonyx {

// A node of a document as the steps from its root: each step the position of an entry in a mapping
// (in the mapping's order) or of an element in a sequence. Empty: the root itself.
using NodePath = std::vector<std::uint32_t>;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // The message, after the place set with set_where, if any.
  const char* what() const noexcept override;

  // The node the error is about, or null when the code that raised it named none.
  const NodePath* node() const noexcept { return node_.get(); }
  void set_node(NodePath node);
  // Puts `where` (e.g. "ref.yml:3:5: ") before the message; a second call replaces the first.
  void set_where(const std::string& where);

 private:
  // Shared, so that copying an error, as throwing may, cannot fail.
  std::shared_ptr<const NodePath> node_;
  std::shared_ptr<const std::string> located_;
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

class OverflowError : public Error {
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

// `error` with the node it is about, for a throw expression; keeps the error's own type.
template <class E>
E at_node(E error, NodePath node) {
  error.set_node(std::move(node));
  return error;
}

}  // namespace photonyx
