// The tree value of a YAML-loaded Python value, and back.
//
// to_tree converts what a YAML safe loader hands out (one document) into the core's tree value
// (core/common/value.hpp). The rule, which every reader of a reference netlist must follow so that the
// same file gives the same tree whichever reader loaded it:
//
//   None                      -> none
//   bool                      -> boolean        (tested before int: bool is a subclass of int)
//   int                       -> integer        (int64 when it fits, else its decimal text: any size)
//   float                     -> real
//   str                       -> text           (UTF-8 with lone surrogates kept, "surrogatepass")
//   list, tuple               -> sequence       (elements in order)
//   dict                      -> mapping        (entries in the dict's order; keys converted by the
//                                                same rule, so 1, 1.0, True and "1" stay apart)
//   every other kind a safe loader yields      -> opaque, type name type(v).__name__ and the text
//     datetime.datetime, datetime.date         str(v)              e.g. 2024-01-31 12:00:00+01:00
//     bytes                                    repr(v)             e.g. b'\x00\x01'
//     set                                      "{" + ", ".join(sorted(repr(e) for e in v)) + "}",
//                                              or "set()" when empty
//   anything else             -> TypeError naming the kind
// Subclasses count as their base kind (an OrderedDict is a dict). Nesting deeper than Python's
// recursion limit raises RecursionError, as converting it in Python would.
//
// to_python converts a tree back into plain Python values for display (repr, str): the inverse
// for every kind but opaque values, which come back as their canonical text.
//
//   host::load_yaml_tree_support();            // once, from the module init (imports datetime)
//   Value tree = host::to_tree(loaded);   // loaded = yaml.load(stream, Loader=...)
#pragma once

#include <nanobind/nanobind.h>

#include "core/common/value.hpp"

namespace photonyx::host {

namespace nb = nanobind;

void load_yaml_tree_support();

Value to_tree(nb::handle value);

nb::object to_python(const Value& value);

// A cell's settings (a mapping such as cell.settings, read through its items()) as a tree mapping:
// keys and values by the rule above, except that a value the rule refuses (an object of the layout
// library, say) becomes an opaque value of its type name and repr(), since settings compare by what
// they show. None gives none: a cell without settings.
Value to_settings_tree(nb::handle settings);

}  // namespace photonyx::host
