// Paths that cannot be reached for a reason other than absence, for the tests of readers that
// must tell "nothing there" (ENOENT) from a failure: each is made below a test's own directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vrel::testing {

// A place where a directory is expected, through which nothing can be reached: every path below
// `dir` fails with `error_number`, as does `dir` itself for the link loop and the long name.
struct HostileDir {
  std::string what;
  std::filesystem::path dir;
  int error_number = 0;
};

// Makes, below `root`: a regular file (ENOTDIR below it), a symbolic link to itself (ELOOP), and
// gives a name longer than a file name may be (ENAMETOOLONG).
std::vector<HostileDir> make_hostile_dirs(const std::filesystem::path& root);

// Binds a Unix socket at `path` (shorter than 108 bytes) and leaves it there: reading it fails
// with ENXIO ("No such device or address"). The descriptor is closed; the name stays.
void make_socket(const std::filesystem::path& path);

}  // namespace vrel::testing
