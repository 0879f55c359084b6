/*
 * Binds Python arguments to a native function's parameters and publishes the matching signature on
 * the callable. Both halves read the same FunctionSignature, so what inspect reports and what a
 * call accepts agree. A call puts positional values into slots by index, then keywords by name,
 * then defaults into the slots still empty, and hands the slots in parameter order to the stored
 * BoundCall.
 */
#include "host/function.hpp"

#include <utility>

#include "host/platform.hpp"

namespace photonyx::host {
namespace {

// The separator depends on the position and the total: two names give 'a' and 'b', while three
// give 'a', 'b', and 'c', with a comma before the last "and".
std::string quoted_list(const std::vector<std::string>& names) {
  // Python's wording: 'a', 'a' and 'b', 'a', 'b' and 'c'.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

NativeFunction::NativeFunction(const FunctionSignature& signature, BoundCall call)
    : name_(signature.name), module_(signature.module), call_(std::move(call)) {
  for (const FunctionParameter& p : signature.parameters) {
    parameter_names_.push_back(p.name);
    defaults_.push_back(p.default_value);
    // An invalid object means there is no default; None is a valid object and so makes the
    // parameter optional.
    if (!p.default_value.is_valid()) ++required_;
  }
}

nb::object NativeFunction::call(nb::args args, nb::kwargs kwargs) const {
  const std::size_t count = parameter_names_.size();
  const std::size_t given = args.size();
  if (given > count) {
    const std::string takes = required_ == count ? std::to_string(count)
                                                 : "from " + std::to_string(required_) + " to " + std::to_string(count);
    raise_error(PyExc_TypeError, name_ + "() takes " + takes + " positional argument" + (count == 1 ? "" : "s") +
                                     " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  // Slots start as invalid objects, which marks them unfilled; an explicitly passed None is valid
  // and counts as given.
  std::vector<nb::object> bound(count);
  for (std::size_t i = 0; i < given; ++i) bound[i] = nb::borrow(args[i]);
  for (auto [key, value] : kwargs) {
    const std::string keyword = utf8(key);
    std::size_t position = 0;
    while (position < count && parameter_names_[position] != keyword) ++position;
    if (position == count) {
      raise_error(PyExc_TypeError, name_ + "() got an unexpected keyword argument '" + keyword + "'");
    }
    // The slot may have been filled by position: for parameters (cell, ref), f(x, cell=y) finds
    // slot 0 taken.
    if (bound[position].is_valid()) {
      raise_error(PyExc_TypeError, name_ + "() got multiple values for argument '" + keyword + "'");
    }
    bound[position] = nb::borrow(value);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (bound[i].is_valid()) continue;
    if (defaults_[i].is_valid()) {
      // The stored object itself is used, so a mutable default is shared between calls, as in
      // Python.
      bound[i] = defaults_[i];
    } else {
      // Names are gathered over the whole loop so that one error lists them all, in parameter
      // order.
      missing.push_back(parameter_names_[i]);
    }
  }
  if (!missing.empty()) {
    raise_error(PyExc_TypeError, name_ + "() missing " + std::to_string(missing.size()) +
                                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                     quoted_list(missing));
  }
  return call_(bound);
}

void describe_function(nb::handle function, const FunctionSignature& signature) {
  nb::module_ signatures = nb::module_::import_("inspect");
  nb::object parameter = signatures.attr("Parameter");
  nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  nb::object empty = parameter.attr("empty");

  nb::list parameters;
  nb::dict annotations;
  for (const FunctionParameter& p : signature.parameters) {
    // A required parameter gets `Parameter.empty`, because a default of None would show it as
    // optional.
    parameters.append(parameter(make_text(p.name), kind,
                                nb::arg("default") = p.default_value.is_valid() ? p.default_value : empty,
                                nb::arg("annotation") = p.annotation));
    annotations[make_text(p.name)] = p.annotation;
  }
  annotations["return"] = signature.return_annotation;

  // inspect.Signature raises ValueError when a required parameter follows one with a default, so
  // the description must list required ones first.
  function.attr("__signature__") =
      signatures.attr("Signature")(parameters, nb::arg("return_annotation") = signature.return_annotation);
  function.attr("__annotations__") = annotations;
  function.attr("__name__") = make_text(signature.name);
  function.attr("__qualname__") = make_text(signature.name);
  function.attr("__module__") = make_text(signature.module);
  function.attr("__doc__") = make_text(signature.doc);
}

}  // namespace photonyx::host
