// A native function that presents a real Python signature and hands its implementation the
// arguments by name.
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
// A refused call raises TypeError before the implementation is entered. The implementation takes
// one struct of its arguments, and each parameter of the description names the field it fills (a
// pointer to member): the parameters' order is written once, in the description, and the
// implementation reads each value by its field's name. A field is
//   nb::object   the value as given (or the default);
//   bool         its Python truth, bool(value), taken once the whole call is bound, in parameter
//                order (an error from __bool__ passes on before the implementation is entered).
//
//   struct LvsArguments { nb::object cell; nb::object ref; nb::object rdb; };
//   nb::object run(const LvsArguments& a);
//
//   struct LvsTag {};
//   host::FunctionDescription<LvsArguments> lvs{"optical_lvs", "photonyx.core.lvs", doc,
//       {{"cell", &LvsArguments::cell, cell_type, nb::object()},   // nb::object(): required
//        {"ref", &LvsArguments::ref, str_type, nb::object()},
//        {"rdb", &LvsArguments::rdb, optional_rdb_type, nb::none()}},
//       rdb_type, &run};
//   m.attr("optical_lvs") = host::make_function<LvsTag>(m, lvs);
//
// The class of the callable is registered once per tag and is not left as a module name.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/platform.hpp"

namespace photonyx::host {

namespace nb = nanobind;

// The field of `Args` that one parameter fills.
template <class Args>
class ArgumentField {
 public:
  // Implicit, so that a parameter table reads {"name", &Args::field, ...}.
  ArgumentField(nb::object Args::*member) : member_(member) {}  // NOLINT(google-explicit-constructor)
  ArgumentField(bool Args::*member) : member_(member) {}        // NOLINT(google-explicit-constructor)

  void fill(Args& arguments, nb::handle value) const {
    if (const auto* object = std::get_if<nb::object Args::*>(&member_)) {
      arguments.*(*object) = nb::borrow(value);
      return;
    }
    arguments.*std::get<bool Args::*>(member_) = truth(value);
  }

 private:
  std::variant<nb::object Args::*, bool Args::*> member_;
};

template <class Args>
struct Parameter {
  std::string name;
  ArgumentField<Args> field;
  nb::object annotation;     // a type or typing form; shown by inspect.signature
  nb::object default_value;  // not valid (nb::object()): the parameter is required
};

template <class Args>
struct FunctionDescription {
  std::string name;                         // __name__ and __qualname__
  std::string module;                       // __module__
  std::string doc;                          // __doc__
  std::vector<Parameter<Args>> parameters;  // required ones first
  nb::object return_annotation;
  nb::object (*impl)(const Args& arguments) = nullptr;
};

// What Python sees of a function, whatever its argument struct.
struct FunctionParameter {
  std::string name;
  nb::object annotation;
  nb::object default_value;
};

struct FunctionSignature {
  std::string name;
  std::string module;
  std::string doc;
  std::vector<FunctionParameter> parameters;
  nb::object return_annotation;
};

// Gets the bound values in parameter order, defaults applied.
using BoundCall = std::function<nb::object(std::span<const nb::object> bound)>;

class NativeFunction {
 public:
  NativeFunction(const FunctionSignature& signature, BoundCall call);
  nb::object call(nb::args args, nb::kwargs kwargs) const;
  // "<function photonyx.core.lvs.optical_lvs>", as Python shows a function.
  std::string repr() const { return "<function " + module_ + "." + name_ + ">"; }

 private:
  std::string name_;
  std::string module_;
  std::vector<std::string> parameter_names_;
  std::vector<nb::object> defaults_;
  std::size_t required_ = 0;
  BoundCall call_;
};

// Sets __signature__, __annotations__, __name__, __qualname__, __module__ and __doc__.
void describe_function(nb::handle function, const FunctionSignature& signature);

template <class Args>
FunctionSignature signature_of(const FunctionDescription<Args>& description) {
  FunctionSignature signature{description.name, description.module, description.doc, {}, description.return_annotation};
  for (const Parameter<Args>& p : description.parameters) {
    signature.parameters.push_back({p.name, p.annotation, p.default_value});
  }
  return signature;
}

// The struct of the bound values, each in the field its parameter names, handed to `impl`.
template <class Args>
BoundCall call_with_fields(const FunctionDescription<Args>& description) {
  std::vector<ArgumentField<Args>> in_order;
  for (const Parameter<Args>& p : description.parameters) in_order.push_back(p.field);
  return [fields = std::move(in_order), impl = description.impl](std::span<const nb::object> bound) {
    Args arguments{};
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].fill(arguments, bound[i]);
    return impl(arguments);
  };
}

template <class Tag>
struct TaggedFunction : NativeFunction {
  using NativeFunction::NativeFunction;
};

template <class Tag, class Args>
nb::object make_function(nb::module_& m, const FunctionDescription<Args>& description) {
  using Function = TaggedFunction<Tag>;
  if (!nb::type<Function>().is_valid()) {
    const std::string type_name = "_" + description.name + "_function";
    nb::class_<Function> cls(m, type_name.c_str(), nb::dynamic_attr());
    cls.def("__call__", [](const Function& self, nb::args args, nb::kwargs kwargs) {
      return self.call(std::move(args), std::move(kwargs));
    });
    cls.def("__repr__", [](const Function& self) { return self.repr(); });
    // The class stays registered for the life of the process without being a module name.
    cls.inc_ref();
    nb::delattr(m, type_name.c_str());
  }
  const FunctionSignature signature = signature_of(description);
  nb::object function = nb::cast(Function(signature, call_with_fields(description)));
  describe_function(function, signature);
  return function;
}

}  // namespace photonyx::host
