// Runs part of a test as an unprivileged user, or where a folder is mounted read-only, for the
// failures that only a refused permission or a read-only file system show: the tests run as root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vrel::testing {

// The user and group that run_as_nobody drops to.
inline constexpr unsigned kNobodyId = 65534;

// Lets every user search (not list) `dir` and each directory above it up to the test program's
// root, the test's own folders that mkdtemp made private, so that a body run as nobody reaches
// what is below `dir`. Empty when nobody can then reach it; otherwise why not (a directory above
// the test root that others may not search), for the test to skip with.
std::string open_to_nobody(const std::filesystem::path& dir);

// Runs `body` in a child forked from this process that has dropped to kNobodyId (user, group, no
// supplementary groups) and gives back the text the body returned. The child ends with _exit, so
// nothing of this process is torn down twice. A child that fails to drop, dies, or gives no
// answer within a generous watchdog (60 s, then killed) makes this throw.
std::string run_as_nobody(const std::function<std::string()>& body);

// Runs `body` the same way in a child with a mount namespace of its own in which `dir` is mounted
// read-only (a bind mount of itself), so that whatever is below it refuses every change with
// EROFS. None when the child could not make that mount (no privilege for it here), for the test
// to skip.
std::optional<std::string> run_on_read_only_mount(const std::filesystem::path& dir,
                                                  const std::function<std::string()>& body);

}  // namespace vrel::testing
