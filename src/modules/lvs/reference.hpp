// Reading the reference netlist file into the reference record.
//
// The check reads the reference natively: the core's YAML reader (core/yaml/reader.hpp), libyaml
// into the tree, with the values PyYAML's yaml.safe_load gives, then the normalisation
// (core/lvs/record.hpp). read_ref_netlist is the host's PyYAML route, kept as the fall-back: the
// environment variable PHOTONYX_LVS_YAML=python makes load_ref_netlist use it ("native", empty or
// unset: the core's reader; any other value is a ValueError). Both keep this contract:
//   - the file at `ref` (checked by the binding: host::text_path) is opened for reading as bytes:
//     opening fails with Python's own OSError (FileNotFoundError, IsADirectoryError,
//     PermissionError...) and the file is closed when reading ends, whether it succeeded or not;
//   - its bytes are decoded as YAML prescribes (UTF-8, or UTF-16 with a byte order mark), never
//     in the platform's default encoding, which would garble names that are not ASCII;
//   - exactly one document is read with safe loading (plain mappings, sequences and scalars); a file
//     that is no valid YAML fails with the YAML reader's error (yaml.YAMLError);
//   - the loaded value becomes a tree by the rule of host/yaml_tree.hpp, which fixes the tree of
//     every kind a safe loader yields.
//
//   Value reference = load_ref_netlist(ref, profile);   // stages yaml and reference
//   Value loaded = read_ref_netlist(ref);               // as in the file, by PyYAML
#pragma once

#include "core/common/value.hpp"
#include "host/arguments.hpp"
#include "modules/lvs/profile.hpp"

namespace photonyx::lvs {

Value load_ref_netlist(const host::TextPath& ref, Profile& profile);

Value read_ref_netlist(const host::TextPath& ref);

}  // namespace photonyx::lvs
