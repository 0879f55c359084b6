/*
 * Supplies the pieces that the LVS bindings share: annotation objects, a checked reference path
 * and docstring text about the categories. The annotations are read from the host's modules, so
 * those must be loaded first. Both category functions filter the same table by one flag, so a row
 * added there reaches the docstrings without a change here.
 */
#include "modules/lvs/bindings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/lvs/categories.hpp"
#include "modules/lvs/host_modules.hpp"

namespace photonyx::lvs {
namespace {

constexpr std::size_t kDocWidth = 100;

// `head`, then the words of `text` after it, as lines of at most kDocWidth columns (a longer word
// stays whole): the first line after `first`, the others after `rest`.
std::string wrapped(std::string_view head, std::string_view text, const std::string& first, const std::string& rest) {
  std::string out = first;
  out += head;
  // Widths are byte counts, which equal columns only for ASCII text.
  std::size_t column = out.size();
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Repeated spaces give empty words; skipping them collapses the run into one space.
    if (word.empty()) continue;
    // The 1 is the joining space: at column 95 a four-letter word ends at exactly 100 and stays,
    // while a five-letter word moves to the next line.
    if (column + 1 + word.size() > kDocWidth) {
      out += '\n';
      out += rest;
      column = rest.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
  return out;
}

}  // namespace

CheckAnnotations check_annotations() {
  nb::object lyk = host_modules().maskwright.attr("lyk");
  CheckAnnotations a;
  a.cell = lyk.attr("KCell");
  a.result = lyk.attr("rdb").attr("ReportDatabase");
  a.rdb = host::union_of(a.result, nb::none());
  a.ref = host::union_of(host::text_type(), host::path_like_of(host::text_type()));
  return a;
}

host::TextPath reference_argument(const char* function, nb::handle given) {
  return host::text_path(given, std::string(function) + "(): ref must be the path of the reference netlist file");
}

std::string category_names(bool in_optical_lvs) {
  // Collected first because the separator depends on which name is last: two names give 'A' and
  // 'B', one gives no separator, none gives an empty text.
  std::vector<std::string_view> names;
  for (const Category& c : categories()) {
    if (c.in_optical_lvs == in_optical_lvs) names.push_back(c.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::string category_lines(bool in_optical_lvs) {
  std::string out;
  for (const Category& c : categories()) {
    if (c.in_optical_lvs != in_optical_lvs) continue;
    std::string head = "'";
    head += c.name;
    head += "' ";  // and the space before the first word: two between name and description
    std::string description(c.description);
    description += '.';
    out += wrapped(head, description, "    ", "        ");
  }
  return out;
}

}  // namespace photonyx::lvs
