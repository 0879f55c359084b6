// yaml_dump: reads YAML files with the core's native reader and prints, for each file, one line:
//   OK <value>          the document, in the canonical form below
//   ERR <kind> <text>   the error: ReaderError, ScannerError, ..., FileError or OverflowError (Python's,
//                       for a number float() cannot take); the text on one line
// The canonical form names each kind and holds every value exactly, so that two trees print alike
// only when they are identical (tests/yaml/canonical.py writes the same form from Python values):
//   N  B0 B1  I<decimal>  R<Python float repr>  S"<text>"  O<type>"<text>"  [a,b]  {k:v,k:v}
// In texts, printable ASCII but \ and " stays, every other code point is \x{HEX} (lone surrogates
// included), so the line is ASCII.
//   yaml_dump [--marks] FILE...
// --marks adds, after each OK line, the source marks of load_with_marks as
//   MARKS root L:C entries L:C[ elements L:C ...]; ...   (0-based lines and columns)
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"
#include "core/common/repr.hpp"
#include "core/common/value.hpp"
#include "core/yaml/reader.hpp"

namespace {

using photonyx::Value;

void escape_into(std::string& out, std::string_view s) {
  char buf[24];
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      n = 4;
      cp = b & 0x07u;
    } else if (b >= 0xE0) {
      n = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xC0) {
      n = 2;
      cp = b & 0x1Fu;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += n;
    if (cp >= 0x20 && cp < 0x7F && cp != '\\' && cp != '"') {
      out.push_back(static_cast<char>(cp));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
}

void dump(std::string& out, const Value& v) {
  switch (v.tag()) {
    case Value::Tag::None: out += 'N'; break;
    case Value::Tag::Bool: out += v.bool_unchecked() ? "B1" : "B0"; break;
    case Value::Tag::Int64:
    case Value::Tag::BigInt:
      out += 'I';
      out += v.int_decimal();
      break;
    case Value::Tag::Real:
      out += 'R';
      out += photonyx::python_float_repr(v.real_unchecked());
      break;
    case Value::Tag::Text:
      out += "S\"";
      escape_into(out, v.as_text());
      out += '"';
      break;
    case Value::Tag::Opaque:
      out += 'O';
      out += v.opaque_type();
      out += '"';
      escape_into(out, v.opaque_text());
      out += '"';
      break;
    case Value::Tag::Seq: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_sequence()) {
        if (!first) out += ',';
        first = false;
        dump(out, e);
      }
      out += ']';
      break;
    }
    case Value::Tag::Map: {
      out += '{';
      bool first = true;
      for (const auto& e : v.as_mapping()) {
        if (!first) out += ',';
        first = false;
        dump(out, e.key);
        out += ':';
        dump(out, e.value);
      }
      out += '}';
      break;
    }
  }
}

std::string mark_text(const photonyx::yaml::Mark& m) { return std::to_string(m.line) + ":" + std::to_string(m.column); }

}  // namespace

int main(int argc, char** argv) {
  bool marks = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path == "--marks") {
      marks = true;
      continue;
    }
    std::string line;
    try {
      const std::string bytes = photonyx::yaml::read_file(path);
      const photonyx::yaml::Loaded loaded = marks ? photonyx::yaml::load_with_marks(bytes, path)
                                                  : photonyx::yaml::Loaded{photonyx::yaml::load(bytes, path), {}};
      line = "OK ";
      dump(line, loaded.value);
      if (marks) {
        line += "\nMARKS root ";
        line += mark_text(loaded.marks.root);
        for (std::size_t k = 0; k < loaded.marks.entries.size(); ++k) {
          line += "; ";
          line += mark_text(loaded.marks.entries[k]);
          for (const auto& m : loaded.marks.elements[k]) {
            line += ' ';
            line += mark_text(m);
          }
        }
      }
    } catch (const photonyx::yaml::YamlError& e) {
      line = "ERR " + std::string(photonyx::yaml::error_kind_name(e.kind())) + " ";
      escape_into(line, e.what());
    } catch (const photonyx::yaml::FileError& e) {
      line = "ERR FileError ";
      escape_into(line, e.what());
    } catch (const photonyx::OverflowError& e) {
      line = "ERR OverflowError ";
      escape_into(line, e.what());
    } catch (const std::exception& e) {
      line = "ERR InternalError ";
      escape_into(line, e.what());
      status = 1;
    }
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return status;
}
