// Python's own operations on objects that the modules need besides the typed wrappers: the
// iterator protocol, text checks, and a dict of lists.
//
//   nb::object it = host::iterator_of(selection);          // iter(selection)
//   while (std::optional<nb::object> item = host::next_item(it)) use(*item);
//   if (host::is_text(name) && host::same_text(path, name)) ...
//   host::append_under(groups, path, cell);                 // groups.setdefault(path, []).append(cell)
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace photonyx::host {

namespace nb = nanobind;

// iter(value); a TypeError when it is not iterable.
nb::object iterator_of(nb::handle value);
// next(iterator), or nothing at its end; an error the iterator raises passes on.
std::optional<nb::object> next_item(nb::handle iterator);

// isinstance(value, str)
bool is_text(nb::handle value);
// a == b for two texts (the same code points).
bool same_text(nb::handle a, nb::handle b);

// mapping.setdefault(key, []).append(value), for a dict whose values are lists.
void append_under(nb::dict& mapping, nb::handle key, nb::handle value);

}  // namespace photonyx::host
