// Reading the reference netlist file.
//
// read_ref_netlist is the one place that turns the file into a tree, so that another reader can
// take its place. Whatever reads it must keep this contract:
//   - the file at `ref` (a text) is opened for reading as bytes: opening fails with Python's own
//     OSError (FileNotFoundError, IsADirectoryError, PermissionError...) and the file is closed when
//     reading ends, whether it succeeded or not;
//   - its bytes are decoded as YAML prescribes (UTF-8, or UTF-16/32 with a byte order mark), never
//     in the platform's default encoding, which would garble names that are not ASCII;
//   - exactly one document is read with safe loading (plain mappings, sequences and scalars); a file
//     that is no valid YAML fails with the YAML reader's error (yaml.YAMLError);
//   - the loaded value becomes a tree by the rule of host/yaml_tree.hpp, which fixes the tree of
//     every kind a safe loader yields.
//
//   lvs::Value loaded = read_ref_netlist(ref);                        // as in the file
//   lvs::Value reference = normalise_ref_netlist(std::move(loaded));  // the reference record
#pragma once

#include <nanobind/nanobind.h>

#include "core/lvs/tree.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

Value read_ref_netlist(nb::handle ref);

}  // namespace photonyx::lvs
