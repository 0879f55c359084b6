// The native YAML reader's second stage: libyaml's events of one stream composed and constructed
// into the tree, as PyYAML's SafeLoader composes and constructs its nodes (anchors and aliases,
// merge keys, the standard tags, construction errors deferred until the whole stream has parsed),
// with the source marks load_with_marks keeps. Internal to core/yaml: reader.cpp's entry points
// build through it and handle what it throws for them.
//
//   detail::Input input(bytes, "ref.yml");
//   Loaded doc = detail::build_document(input, {.keep_marks = true, .merges = true});
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/common/interrupts.hpp"
#include "core/yaml/errors.hpp"
#include "core/yaml/input.hpp"
#include "core/yaml/reader.hpp"

namespace photonyx::yaml::detail {

struct BuildOptions {
  bool keep_marks = false;  // Loaded::marks; without, only the value
  // Merge keys may occur: keep what they need where they may read it. A read without it that meets
  // a merge key all the same stops with NeedMergeInfo (keeping that for every mapping costs).
  bool merges = true;
  Interrupts* interrupts = nullptr;  // asked every few thousand events
};

// Thrown when a merge key turns up in a read without BuildOptions::merges: read again with it.
struct NeedMergeInfo {};

// A libyaml failure, with the fields PyYAML's CParser converts it from; thrown as it is, so that
// the caller can fix the input and read again where PyYAML reads what libyaml refuses.
struct LibyamlFailure {
  yaml_error_type_t type;
  std::optional<std::string> context;
  std::optional<Mark> context_mark;
  std::string problem;
  Mark problem_mark;
  std::size_t problem_offset;
  int problem_value;
};

// The stream's one document (an empty stream gives None). Throws YamlError for what PyYAML's
// composer and constructor refuse (the construction error PyYAML meets first, once the whole stream
// has parsed), photonyx::OverflowError where Python raises it, NeedMergeInfo and LibyamlFailure as
// above, and whatever `options.interrupts` throws.
Loaded build_document(const Input& input, const BuildOptions& options);

}  // namespace photonyx::yaml::detail
