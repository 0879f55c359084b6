/*
 * Computes paths as plain text, cutting at separators and joining again, so no answer depends on
 * what exists on disk. The joining rule sits in append, which join and relpath share; normpath
 * folds a path to one spelling, which lets relpath and is_within compare text. A working directory
 * comes in as an argument, and no state is kept between calls. The other functions test or rewrite
 * names and lengths before a file is created.
 */
#include "core/batch/paths.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace photonyx::batch::paths {
namespace {

constexpr char kSep = '/';

// The non-empty segments of `p`, as posixpath.relpath splits them.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The bound includes size(): after a trailing separator pos stands there, find gives npos, and
  // pos then moves one past the end. The views returned point into the text of `p`, which must
  // outlive them.
  while (pos <= p.size()) {
    std::size_t next = p.find(kSep, pos);
    if (next == std::string_view::npos) next = p.size();
    if (next > pos) out.push_back(p.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

void append(std::string& path, std::string_view b) {
  // An empty `b` after "a" leaves "a/", while an empty path takes `b` without a separator, so a
  // relative part does not turn absolute.
  if (is_absolute(b)) {
    path.assign(b);
  } else if (path.empty() || path.back() == kSep) {
    path.append(b);
  } else {
    path.push_back(kSep);
    path.append(b);
  }
}

}  // namespace

bool is_absolute(std::string_view p) noexcept { return !p.empty() && p.front() == kSep; }

std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  append(path, b);
  return path;
}

std::string join(std::string_view first, std::initializer_list<std::string_view> rest) {
  std::string path(first);
  for (std::string_view b : rest) append(path, b);
  return path;
}

std::string dirname(std::string_view p) {
  const std::size_t cut = p.rfind(kSep);
  if (cut == std::string_view::npos) return {};
  std::string_view head = p.substr(0, cut + 1);
  // A head made only of separators is the root and stays as given; otherwise drop trailing ones.
  const std::size_t last = head.find_last_not_of(kSep);
  if (last == std::string_view::npos) return std::string(head);
  return std::string(head.substr(0, last + 1));
}

std::string basename(std::string_view p) {
  const std::size_t cut = p.rfind(kSep);
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  // POSIX gives exactly two leading separators an implementation-defined meaning; three or more
  // mean the root. posixpath keeps that distinction, and so do we.
  std::size_t initial = 0;
  // "//a" gives 2, while "/a" and "///a" give 1.
  if (p.front() == kSep) initial = (p.size() >= 2 && p[1] == kSep && (p.size() < 3 || p[2] != kSep)) ? 2 : 1;

  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t next = p.find(kSep, pos);
    if (next == std::string_view::npos) next = p.size();
    const std::string_view comp = p.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." stays only where there is nothing to fold: at the start of a relative path, or after
    // another kept "..". So "a/../../b" keeps a, drops it, keeps the second ".." and ends as
    // "../b". Under a root it vanishes: "/../a" gives "/a".
    if (comp != ".." || (initial == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
      kept.push_back(comp);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }

  std::string out(initial, kSep);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(kSep);
    out.append(kept[i]);
  }
  return out.empty() ? std::string(".") : out;
}

std::string abspath(std::string_view p, std::string_view cwd) {
  return normpath(is_absolute(p) ? std::string(p) : join(cwd, p));
}

std::string relpath(std::string_view path, std::string_view start, std::string_view cwd) {
  const std::string abs_start = abspath(start.empty() ? std::string_view(".") : start, cwd);
  const std::string abs_path = abspath(path, cwd);
  // These views point into abs_start and abs_path, so both strings must stay alive and unchanged
  // until the result is built.
  const std::vector<std::string_view> from = segments(abs_start);
  const std::vector<std::string_view> to = segments(abs_path);
  const auto common =
      static_cast<std::size_t>(std::mismatch(from.begin(), from.end(), to.begin(), to.end()).first - from.begin());

  std::string out;
  // One ".." climbs out of each segment of the start that is not shared. From "/p/proj/sub" to
  // "/p/lib/x" only "p" is common, which gives "../../lib/x".
  for (std::size_t i = common; i < from.size(); ++i) append(out, "..");
  for (std::size_t i = common; i < to.size(); ++i) append(out, to[i]);
  return out.empty() ? std::string(".") : out;
}

bool escapes_tree(std::string_view name) noexcept {
  if (is_absolute(name)) return true;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t next = name.find(kSep, pos);
    if (next == std::string_view::npos) next = name.size();
    // Whole segments are compared, so "..a" passes. The scan works on views because the vector
    // that segments() builds could throw, and this function is noexcept.
    if (name.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

std::string flattened_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '%') {
      // Escaping the escape sign keeps names apart: "a/b" becomes "a%2Fb", and "a%2Fb" becomes
      // "a%252Fb".
      out.append("%25");
    } else if (c == kSep) {
      out.append("%2F");
    } else if (c == '\0') {
      out.append("%00");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string shortened_stem(std::string_view stem, std::size_t max_bytes) {
  if (stem.size() <= max_bytes) return std::string(stem);
  // FNV-1a, 64 bits: stable across runs and machines, which std::hash is not.
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : stem) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and the hash
    // would differ between platforms. The product wraps modulo 2^64, which is defined for unsigned
    // types.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  constexpr std::size_t kTail = 17;  // "~" and 16 hexadecimal digits
  // The test prevents unsigned wrap-around. With max_bytes 255, keep starts at 238. It stays below
  // stem.size(), since the stem is longer than max_bytes, so reading stem[keep] is in range.
  std::size_t keep = max_bytes > kTail ? max_bytes - kTail : 0;
  // Never cut a UTF-8 character in two: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  std::string out(stem.substr(0, keep));
  out.push_back('~');
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(hash >> shift) & 0xF]);
  return out;
}

bool is_within(std::string_view path, std::string_view root) {
  const std::string p = normpath(path);
  const std::string r = normpath(root);
  if (p == r) return true;
  // A root that ends in a separator needs its own case, because the last test looks for a
  // separator after the root's text.
  if (r == "/") return is_absolute(p);
  if (r == ".") return !is_absolute(p) && p != ".." && p.rfind("../", 0) != 0;
  // The separator test keeps "/p/build2" out of "/p/build".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == kSep;
}

std::string partial_path(std::string_view path) {
  const std::string dir = dirname(path);
  const std::string base = basename(path);
  // The extension is what follows the last dot, unless that dot starts the name (".profile").
  const std::size_t dot = base.rfind('.');
  // "mzi.gds" is cut at 3, which gives ".mzi.part.gds"; ".profile" is cut at its end, which gives
  // "..profile.part".
  const std::size_t cut = (dot == std::string::npos || dot == 0) ? base.size() : dot;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the same string made with
  // operator+ on a one-character literal.
  std::string name;
  name.reserve(base.size() + kPartialExtra);
  name.append(".").append(base, 0, cut).append(".part").append(base, cut, std::string::npos);
  return dir.empty() ? name : join(dir, name);
}

bool fits_limits(std::string_view path, std::size_t name_max, std::size_t path_max) noexcept {
  // The strict limit leaves room for the ending NUL, which POSIX counts in PATH_MAX.
  if (path.size() >= path_max) return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find(kSep, pos);
    if (next == std::string_view::npos) next = path.size();
    if (next - pos > name_max) return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace photonyx::batch::paths
