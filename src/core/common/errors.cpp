/*
 * Lets what() prefer the located text, once set, over the unchanged base message.
 */
#include "core/common/errors.hpp"

#include <utility>

namespace photonyx {

const char* Error::what() const noexcept { return located_ ? located_->c_str() : std::runtime_error::what(); }

void Error::set_node(NodePath node) { node_ = std::make_shared<const NodePath>(std::move(node)); }

void Error::set_where(const std::string& where) {
  // Starts from the base message, not what(), so a second place does not stack on the first.
  located_ = std::make_shared<const std::string>(where + std::runtime_error::what());
}

KeyError::KeyError(std::string key, const std::string& message) : Error(message), key_(std::move(key)) {}

}  // namespace photonyx
