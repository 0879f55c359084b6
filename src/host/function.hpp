// A native function that presents a real Python signature.
//
// nanobind's own functions carry their signature only as text in __doc__, so inspect.signature()
// and the tools built on it cannot read them. make_function builds a callable object that has
// `__signature__` (an inspect.Signature of POSITIONAL_OR_KEYWORD parameters with annotations and
// defaults), `__annotations__`, `__name__`, `__qualname__`, `__module__` and `__doc__`, and that
// binds its arguments the way a Python function does, with Python's messages:
//
//   f() takes from 2 to 3 positional arguments but 4 were given
//   f() got an unexpected keyword argument 'x'
//   f() got multiple values for argument 'cell'
//   f() missing 1 required positional argument: 'ref'
//
// A refused call raises TypeError before the implementation is entered. The implementation gets
// the bound values in parameter order, defaults applied.
//
//   struct LvsTag {};
//   host::FunctionSpec spec{"optical_lvs", "photonyx.core.lvs", doc, parameters, result, &run};
//   m.attr("optical_lvs") = host::make_function<LvsTag>(m, spec);
//
// The class of the callable is registered once per tag and is not left as a module name.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <span>
#include <string>
#include <vector>

namespace photonyx::host {

namespace nb = nanobind;

using FunctionImpl = nb::object (*)(std::span<const nb::object> arguments);

struct FunctionParameter {
  std::string name;
  nb::object annotation;     // a type or typing form; shown by inspect.signature
  nb::object default_value;  // not valid (nb::object()): the parameter is required
};

struct FunctionSpec {
  std::string name;    // __name__ and __qualname__
  std::string module;  // __module__
  std::string doc;     // __doc__
  std::vector<FunctionParameter> parameters;  // required ones first
  nb::object return_annotation;
  FunctionImpl impl = nullptr;
};

class NativeFunction {
 public:
  explicit NativeFunction(const FunctionSpec& spec);
  nb::object call(nb::args args, nb::kwargs kwargs) const;
  // "<function photonyx.core.lvs.optical_lvs>", as Python shows a function.
  std::string repr() const { return "<function " + module_ + "." + name_ + ">"; }

 private:
  std::string name_;
  std::string module_;
  std::vector<std::string> parameter_names_;
  std::vector<nb::object> defaults_;
  std::size_t required_ = 0;
  FunctionImpl impl_;
};

void describe_function(nb::handle function, const FunctionSpec& spec);

template <class Tag>
struct TaggedFunction : NativeFunction {
  using NativeFunction::NativeFunction;
};

template <class Tag>
nb::object make_function(nb::module_& m, const FunctionSpec& spec) {
  using Function = TaggedFunction<Tag>;
  if (!nb::type<Function>().is_valid()) {
    const std::string type_name = "_" + spec.name + "_function";
    nb::class_<Function> cls(m, type_name.c_str(), nb::dynamic_attr());
    cls.def("__call__", [](const Function& self, nb::args args, nb::kwargs kwargs) {
      return self.call(std::move(args), std::move(kwargs));
    });
    cls.def("__repr__", [](const Function& self) { return self.repr(); });
    // The class stays registered for the life of the process without being a module name.
    cls.inc_ref();
    nb::delattr(m, type_name.c_str());
  }
  nb::object function = nb::cast(Function(spec));
  describe_function(function, spec);
  return function;
}

}  // namespace photonyx::host
