/*
 * Builds the what() text of the reader's exceptions at construction, from the same fields the
 * accessors later return. A marked error joins its context, problem and marks line by line, each
 * mark through format_mark; a Reader error and a FileError each build their own single message.
 */
#include "core/yaml/errors.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

namespace photonyx::yaml {

namespace {

std::string marked_text(std::string_view name, const YamlError::Marked& m) {
  // MarkedYAMLError.__str__: the context mark is left out when it is the problem mark.
  std::string out;
  // The break goes before a part, and only once there is text, so absent fields leave no blank
  // line and the result has no trailing one.
  const auto line = [&out](const std::string& text) {
    if (!out.empty()) out.push_back('\n');
    out += text;
  };
  if (m.context) line(*m.context);
  // Equality is judged by line and column, not index. A context mark without a problem, or without
  // a problem mark, is still shown, since nothing else would give the position.
  if (m.context_mark && (!m.problem || !m.problem_mark || m.context_mark->line != m.problem_mark->line ||
                         m.context_mark->column != m.problem_mark->column)) {
    line(format_mark(name, *m.context_mark));
  }
  if (m.problem) line(*m.problem);
  if (m.problem_mark) line(format_mark(name, *m.problem_mark));
  return out;
}

std::string reader_text(std::string_view name, const YamlError::Reader& r) {
  char head[64];
  // At least four hex digits: byte 0xff prints as #x00ff. Even eight digits make 35 characters,
  // well within the buffer.
  std::snprintf(head, sizeof head, "unacceptable character #x%04x: ", r.character);
  return std::string(head) + r.reason + "\n  in \"" + std::string(name) + "\", position " + std::to_string(r.position);
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Reader: return "ReaderError";
    case ErrorKind::Scanner: return "ScannerError";
    case ErrorKind::Parser: return "ParserError";
    case ErrorKind::Composer: return "ComposerError";
    case ErrorKind::Constructor: return "ConstructorError";
  }
  // Reached only by a value outside the enumerators.
  return "YAMLError";
}

std::string format_mark(std::string_view name, const Mark& mark) {
  return "  in \"" + std::string(name) + "\", line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

// The base is initialised before the members, so the text is built while name and marked still
// hold their contents; only then are they moved.
YamlError::YamlError(ErrorKind kind, std::string name, Marked marked)
    : photonyx::Error(marked_text(name, marked)), kind_(kind), name_(std::move(name)), marked_(std::move(marked)) {}

YamlError::YamlError(std::string name, Reader reader)
    : photonyx::Error(reader_text(name, reader)),
      kind_(ErrorKind::Reader),
      name_(std::move(name)),
      reader_(std::move(reader)) {}

FileError::FileError(int error_number, std::string path)
    : photonyx::Error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + path +
                      "'"),
      errno_(error_number),
      path_(std::move(path)),
      reason_(std::strerror(error_number)) {}

}  // namespace photonyx::yaml
