#include "core/yaml/reader.hpp"

#include <yaml.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "core/yaml/builder.hpp"
#include "core/yaml/input.hpp"

namespace photonyx::yaml {

namespace {

YamlError to_error(const detail::LibyamlFailure& f, const std::string& name) {
  switch (f.type) {
    case YAML_MEMORY_ERROR: throw std::bad_alloc();
    case YAML_READER_ERROR: {
      // Not reached for input the Input class accepted; kept for completeness.
      YamlError::Reader r;
      r.position = f.problem_offset;
      r.character = static_cast<std::uint32_t>(f.problem_value);
      r.encoding = "?";
      r.reason = f.problem;
      return YamlError(name, std::move(r));
    }
    default: {
      YamlError::Marked m{f.context, f.context_mark, f.problem, f.problem_mark};
      return YamlError(f.type == YAML_SCANNER_ERROR ? ErrorKind::Scanner : ErrorKind::Parser, name, std::move(m));
    }
  }
}

// Documents PyYAML reads and libyaml refuses: fixes the input where `f` shows one, so that the next
// parse reads it. Returns false when PyYAML would refuse the document too.
bool fix_for_libyaml(detail::Input& input, const detail::LibyamlFailure& f) {
  if (f.problem == "found invalid Unicode character escape code" && input.replace_surrogate_escapes()) return true;
  const bool directive = (f.context && f.context->rfind("while scanning a ", 0) == 0 &&
                          f.context->find("directive") != std::string::npos) ||
                         f.problem == "found incompatible YAML document";
  if (!directive) return false;
  const Mark& at = f.context && f.context_mark ? *f.context_mark : f.problem_mark;
  return input.rewrite_directive(at.line);
}

Loaded read(std::string_view bytes, std::string_view name, bool keep_marks, Interrupts* interrupts) {
  detail::Input input(bytes, std::string(name));
  // Merge keys need more kept per mapping; a stream without "<<" or "merge" in it is read without,
  // and read again should a merge key turn up all the same (through an escaped tag, say).
  detail::BuildOptions options{keep_marks, false, interrupts};
  options.merges =
      input.text().find("<<") != std::string_view::npos || input.text().find("merge") != std::string_view::npos;
  for (;;) {
    try {
      return detail::build_document(input, options);
    } catch (const detail::NeedMergeInfo&) {
      options.merges = true;
    } catch (const detail::LibyamlFailure& f) {
      if (!fix_for_libyaml(input, f)) throw to_error(f, input.name());
    }
  }
}

}  // namespace

Value load(std::string_view bytes, std::string_view name, Interrupts* interrupts) {
  return read(bytes, name, false, interrupts).value;
}

Loaded load_with_marks(std::string_view bytes, std::string_view name, Interrupts* interrupts) {
  return read(bytes, name, true, interrupts);
}

}  // namespace photonyx::yaml
