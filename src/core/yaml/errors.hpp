// Errors of the native YAML reader.
//
// YamlError carries what PyYAML's MarkedYAMLError (and its ReaderError) carry, so that the host
// facade can raise the very same Python class with the same fields (yaml.scanner.ScannerError,
// yaml.constructor.ConstructorError, ...), and callers that catch yaml.YAMLError keep working:
//
//   kind        Reader | Scanner | Parser | Composer | Constructor, named like PyYAML's classes
//   name        the source name shown in marks (the file path as given)
//   context, context_mark, problem, problem_mark   as in MarkedYAMLError; marks are 0-based
//   Reader errors instead: position (byte offset for an undecodable byte, else character index),
//   character (the byte or code point), encoding and reason, as in yaml.reader.ReaderError.
// what() is the text PyYAML's str() gives for the same fields, e.g.
//   while parsing a block mapping
//     in "ref.yml", line 3, column 1
//   expected <block end>, but found '<block sequence start>'
//     in "ref.yml", line 5, column 3
//
// FileError is the failure to open or read the file, with the errno value and the path, so that the
// host raises the matching OSError subclass (FileNotFoundError, PermissionError, IsADirectoryError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

namespace photonyx::yaml {

// A position in the source: 0-based, as PyYAML's Mark (which shows line + 1 and column + 1).
// `index` counts characters from the start of the stream.
struct Mark {
  std::uint64_t index = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

enum class ErrorKind : std::uint8_t { Reader, Scanner, Parser, Composer, Constructor };

// "ReaderError", "ScannerError", "ParserError", "ComposerError", "ConstructorError".
std::string_view error_kind_name(ErrorKind kind) noexcept;

class YamlError : public photonyx::Error {
 public:
  struct Marked {
    std::optional<std::string> context;
    std::optional<Mark> context_mark;
    std::optional<std::string> problem;
    std::optional<Mark> problem_mark;
  };
  struct Reader {
    std::uint64_t position = 0;
    std::uint32_t character = 0;
    std::string encoding;  // "utf-8", "utf-16-le", "utf-16-be" for undecodable bytes, "unicode" otherwise
    std::string reason;
  };

  YamlError(ErrorKind kind, std::string name, Marked marked);
  YamlError(std::string name, Reader reader);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  const Marked& marked() const noexcept { return marked_; }  // all empty for a Reader error
  const Reader& reader() const noexcept { return reader_; }  // only for a Reader error

 private:
  ErrorKind kind_;
  std::string name_;
  Marked marked_;
  Reader reader_;
};

class FileError : public photonyx::Error {
 public:
  FileError(int error_number, std::string path);
  int error_number() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }
  // The system's text for the error number, e.g. "No such file or directory".
  const std::string& reason() const noexcept { return reason_; }

 private:
  int errno_;
  std::string path_;
  std::string reason_;
};

// '  in "<name>", line L, column C' with L and C 1-based, as PyYAML prints a mark.
std::string format_mark(std::string_view name, const Mark& mark);

}  // namespace photonyx::yaml
