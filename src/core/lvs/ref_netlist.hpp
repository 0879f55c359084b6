// The LVS reference netlist read natively: the file's bytes, the YAML reader (core/yaml/reader.hpp)
// and the record's normalisation (core/lvs/record.hpp), with the source position in the
// normalisation's errors.
//
//   photonyx::Value ref = photonyx::lvs::load_ref_netlist("refs/mzi.yml");
//
// Errors, in the order the check meets them:
//   yaml::FileError     the file cannot be opened or read (errno and path)
//   yaml::YamlError     the bytes are no YAML document PyYAML's safe loader would accept
//   TypeError, KeyError, IndexError   from normalise_ref_netlist, with "<path>:<line>:<column>: "
//                       (1-based) before its message, naming the node at fault: the document for a
//                       top level that is no mapping or lacks 'instances' or 'nets'; the value of
//                       'instances' or 'nets' when it is of the wrong kind or cannot be sorted; the
//                       net element that is no mapping, holds fewer than two values or holds values
//                       that cannot be sorted.
//
// A caller that times the two steps apart reads with the marks and normalises after:
//   yaml::Loaded loaded = yaml::load_with_marks(bytes, name);
//   Value ref = photonyx::lvs::normalise_located(std::move(loaded), name);
#pragma once

#include <string>
#include <string_view>

#include "core/common/value.hpp"
#include "core/yaml/reader.hpp"

namespace photonyx::lvs {

Value load_ref_netlist(const std::string& path);

// The same for bytes already read; `name` stands for the path in marks and messages.
Value load_ref_netlist_bytes(std::string_view bytes, const std::string& name);

// The normalisation step alone, for a document yaml::load_with_marks(bytes, name) gave.
Value normalise_located(yaml::Loaded loaded, const std::string& name);

}  // namespace photonyx::lvs
