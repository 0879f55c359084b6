// Reading the reference netlist file.
//
// The check reads the reference natively: the core's YAML reader (core/lvs/ref_netlist.hpp), libyaml
// into the tree, with the values PyYAML's yaml.safe_load gives. read_ref_netlist is the host's
// PyYAML route, kept as the fall-back: the environment variable PHOTONYX_LVS_YAML=python makes
// load_ref_netlist (optical_lvs.hpp) use it ("native", empty or unset: the core's reader; any other
// value is a ValueError). Both keep this contract:
//   - the file at `ref` (a text) is opened for reading as bytes: opening fails with Python's own
//     OSError (FileNotFoundError, IsADirectoryError, PermissionError...) and the file is closed when
//     reading ends, whether it succeeded or not;
//   - its bytes are decoded as YAML prescribes (UTF-8, or UTF-16 with a byte order mark), never
//     in the platform's default encoding, which would garble names that are not ASCII;
//   - exactly one document is read with safe loading (plain mappings, sequences and scalars); a file
//     that is no valid YAML fails with the YAML reader's error (yaml.YAMLError);
//   - the loaded value becomes a tree by the rule of host/yaml_tree.hpp, which fixes the tree of
//     every kind a safe loader yields.
//
//   Value loaded = read_ref_netlist(ref);                        // as in the file
//   Value reference = normalise_ref_netlist(std::move(loaded));  // the reference record
#pragma once

#include <nanobind/nanobind.h>

#include "core/common/value.hpp"

namespace photonyx::lvs {

namespace nb = nanobind;

Value read_ref_netlist(nb::handle ref);

}  // namespace photonyx::lvs
