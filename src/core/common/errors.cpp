#include "core/common/errors.hpp"

#include <utility>

namespace photonyx {

KeyError::KeyError(std::string key, const std::string& message) : Error(message), key_(std::move(key)) {}

}  // namespace photonyx
