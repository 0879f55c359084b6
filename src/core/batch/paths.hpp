// Lexical POSIX path operations of the batch-build commands, and the rule that keeps a cell's files
// inside its build tree.
//
// The operations mirror Python's posixpath on text (UTF-8 bytes), so that paths computed here are
// the paths a host written in Python would compute: same joins, same directory parts, same
// normalisation. Nothing here touches the file system; the host facade adds the working directory
// and the file-system calls.
//
//   join("/p/build", "gds")            == "/p/build/gds"
//   join("/p/build", "/abs")           == "/abs"            (an absolute part restarts the path)
//   dirname("/p/proj/")                == "/p/proj"
//   normpath("/a/./b/../c//d")         == "/a/c/d"
//   relpath("/p/proj/sub/x.py", "/p/proj") == "sub/x.py"
//   escapes_tree("../x") == true, escapes_tree("sub/x") == false
//   flattened_name("../x") == "..%2Fx"
//   is_within("/p/build/gds/../x", "/p/build") == true
//   partial_path("/p/build/gds/mzi.gds") == "/p/build/gds/.mzi.part.gds"
//
// Known limit: POSIX only. A backslash is an ordinary character, as it is on POSIX systems.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace photonyx::batch::paths {

bool is_absolute(std::string_view p) noexcept;

// posixpath.join(a, b); the variadic form joins left to right.
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view first, std::initializer_list<std::string_view> rest);

// posixpath.dirname and posixpath.basename.
std::string dirname(std::string_view p);
std::string basename(std::string_view p);

// posixpath.normpath: folds ".", ".." and repeated separators; "" becomes ".".
std::string normpath(std::string_view p);

// posixpath.abspath with the working directory given: normpath(join(cwd, p)).
std::string abspath(std::string_view p, std::string_view cwd);

// posixpath.relpath(path, start) with the working directory given for relative inputs.
// `path` must not be empty (as in Python, where that is a ValueError; here the caller checks).
std::string relpath(std::string_view path, std::string_view start, std::string_view cwd);

// True when a cell name used as a relative file name could leave the folder it is joined to:
// an absolute name, or one with a ".." segment anywhere ("a/../b" included, although it would land
// inside: the rule stays simple and predictable).
bool escapes_tree(std::string_view name) noexcept;

// A one-segment file name standing for `name`, used for the marker and log of a cell whose name
// cannot be used as it is: "%" becomes "%25", "/" becomes "%2F" and a NUL byte "%00", so distinct
// names stay distinct and the result never contains a separator or a NUL. (A cell literally named
// "..%2Fx" shares the flattened name of "../x"; the percent form makes that an unlikely choice.)
std::string flattened_name(std::string_view name);

// `stem` when it has at most `max_bytes` bytes; otherwise its longest prefix (whole UTF-8
// characters) that leaves room for "~" and 16 hexadecimal digits of a hash of the whole stem, so
// that two long stems with a common prefix stay apart. `max_bytes` must be at least 17.
std::string shortened_stem(std::string_view stem, std::size_t max_bytes);

// True when `path`, with "." and ".." folded lexically, is `root` or lies below it. Both must be
// absolute, or both relative to the same folder.
bool is_within(std::string_view path, std::string_view root);

// The hidden sibling that a file is written to before it is renamed into place: "dir/x.gds" gives
// "dir/.x.part.gds", "x" gives ".x.part". It keeps the last extension, so that a writer choosing
// the format by the extension still writes the right one.
std::string partial_path(std::string_view path);

// The number of bytes that partial_path adds to a file name.
inline constexpr std::size_t kPartialExtra = 6;

// True when every segment of `path` has at most `name_max` bytes and the whole path fewer than
// `path_max` bytes: the limits a file system puts on the names it can create.
bool fits_limits(std::string_view path, std::size_t name_max, std::size_t path_max) noexcept;

}  // namespace photonyx::batch::paths
