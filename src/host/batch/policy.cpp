#include "host/batch/policy.hpp"

#include <string>

#include "host/platform.hpp"

namespace photonyx::cli {

nb::str normalised_policy(nb::handle on_error) {
  nb::str policy = nb::str(on_error.attr("strip")().attr("lower")());
  const std::string text = host::utf8(policy);
  if (text != kContinue && text != kStop) {
    host::raise_error(PyExc_ValueError, std::string("on_error must be \"continue\" or \"stop\", got ") +
                                            host::utf8(host::repr_of(policy)));
  }
  return policy;
}

}  // namespace photonyx::cli
