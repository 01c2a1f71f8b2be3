// The file layer every module shares: whole-file reads, whole-file replacement by rename, and
// the operating system's wording of an errno value. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vrel::base {

// The operating system's text for an errno value ("No such file or directory"); thread-safe.
std::string os_error_text(int error_number);

// The whole content of a file, or the errno of the call that failed (ENOENT for a missing file).
Result<std::string, int> read_file(const std::filesystem::path& path);

// Whether replace_file waits for the new bytes to reach the disk before the rename.
enum class Flush {
  // Readers see the old file or the new one, also when this process is killed midway; after a
  // power loss the file may hold either, on file systems that order data before renames.
  kNone,
  // As kNone, and the new bytes are on disk before they take the file's name, so no file
  // system can leave the name on an empty file after a power loss.
  kData,
};

// Makes `path` hold exactly `bytes`: they go to a new temporary file in the same directory
// (".vrel-tmp-<pid>-<n>", mode 0666 less the umask), which is then renamed over `path`. A
// reader, in this process or another, meets the old content or the new one, never a part; two
// writers at once leave one of the two contents whole. On failure the temporary file is
// removed and the errno of the failing call is returned; a process killed midway may leave its
// temporary file behind, which no reader of ours takes for a record and which a later
// replace_file in the same directory removes (see remove_stale_temporaries).
Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                               Flush flush = Flush::kData);

// The same for `name` (a path relative to the open directory `dir_fd`, or to the working
// directory for AT_FDCWD); the temporary file goes next to it.
Result<void, int> replace_file_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, Flush flush = Flush::kData);

// For a writer that publishes a file some other way than by rename (a link that must not replace
// what is there): writes `bytes`, unflushed, to a new temporary file in `dir`, named and swept
// like replace_file's own, and returns its path. The caller removes it once published; a process
// killed before then leaves it to remove_stale_temporaries. On failure nothing is left behind.
Result<std::filesystem::path, int> write_temporary(const std::filesystem::path& dir,
                                                   std::string_view bytes);

// How old a temporary file of a writer that no longer runs must be before it is removed. A
// writer holds its temporary file for one write, flush and rename only; the margin covers a
// writer on another machine sharing the directory, whose process id means nothing here.
inline constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::hours(1);

// Removes the temporary files that replace_file and write_temporary left in `dir` (a path relative
// to `dir_fd`, or to the working directory for AT_FDCWD) when their writer is gone: the process
// id in the name is not a running process on this host and the file was last changed at least
// `min_age` ago. The files of running processes (also one that reuses a dead writer's id) and of
// this process stay. Such files are named ".vrel-tmp-<pid>-<n>"; ".acquire-<pid>-<n>.tmp", the
// name under which the local sync lock once wrote its records, is judged the same way, so that
// lock directories lose those leftovers too. Returns how many were removed; an unreadable
// directory removes none. replace_file and write_temporary call it for their directory at their
// first write there, and again once `kStaleTemporaryAge` has passed.
std::size_t remove_stale_temporaries(int dir_fd, const std::filesystem::path& dir,
                                     std::chrono::seconds min_age = kStaleTemporaryAge);

}  // namespace vrel::base
