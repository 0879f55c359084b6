#include "core/host/errors.hpp"

#include <nanobind/nanobind.h>

#include "core/common/errors.hpp"

namespace nb = nanobind;

namespace photonyx::host {

void register_error_translators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const photonyx::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const photonyx::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const photonyx::KeyError& e) {
      // KeyError's str() is the repr of its argument, so the message is the single argument.
      PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const photonyx::IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    }
  });
}

}  // namespace photonyx::host
