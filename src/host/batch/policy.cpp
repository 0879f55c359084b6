/*
 * Reduces the on-error option to one of two exact spellings, which a second step turns into a yes
 * or no.
 */
#include "host/batch/policy.hpp"

#include <string>

#include "host/platform.hpp"

namespace photonyx::host::batch {

nb::str normalised_policy(nb::handle on_error) {
  nb::str policy = nb::str(on_error.attr("strip")().attr("lower")());
  const std::string text = utf8(policy);
  if (text != kContinue && text != kStop) {
    raise_error(PyExc_ValueError,
                std::string("on_error must be \"continue\" or \"stop\", got ") + utf8(repr_of(policy)));
  }
  return policy;
}

// Nothing is trimmed or lower-cased here, so pass the result of normalised_policy, not raw input.
bool stops_on_error(nb::handle policy) { return require_text(policy, "on-error policy") == kStop; }

}  // namespace photonyx::host::batch
