// Reading host values in bulk, for the loops over 10^5 objects: a list read by position without a
// call per item, and a text compared with a C++ text without making one.
//
//   host::List instances = host::List::of(cell.instance_list());   // the list itself, or list(it)
//   for (std::size_t i = 0; i < instances.size(); ++i) read(instances[i]);
//   if (host::same_text(name_object, last_name)) ...
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace photonyx::host {

namespace nb = nanobind;

// A Python list, held and read by position. Reads do not check the position: the caller keeps it
// below size(). The list is the caller's to keep unchanged while it reads it.
class List {
 public:
  List() = default;
  // `iterable` itself when it is exactly a list (a subclass may override what a read gives), else
  // list(iterable); the iteration's error passes.
  static List of(nb::object iterable);

  std::size_t size() const noexcept {
    return list_.is_valid() ? static_cast<std::size_t>(PyList_GET_SIZE(list_.ptr())) : 0;
  }
  // A borrowed reference, valid while the list holds the item.
  nb::handle operator[](std::size_t i) const noexcept {
    return PyList_GET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i));
  }

 private:
  explicit List(nb::object list) : list_(std::move(list)) {}
  nb::object list_;
};

// True when `value` is a text whose UTF-8 is `utf8`. A text UTF-8 cannot encode (a lone surrogate)
// and any value that is no text compare unequal, without an error: the caller's own conversion
// then says what it is.
bool same_text(nb::handle value, std::string_view utf8);

}  // namespace photonyx::host
