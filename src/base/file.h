// The file layer every module shares: whole-file reads, whole-file replacement by rename, and
// the operating system's wording of an errno value. Stateless; any thread.
#pragma once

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
// temporary file behind, which no reader of ours takes for a record.
Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                               Flush flush = Flush::kData);

// The same for `name` (a path relative to the open directory `dir_fd`, or to the working
// directory for AT_FDCWD); the temporary file goes next to it.
Result<void, int> replace_file_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, Flush flush = Flush::kData);

}  // namespace vrel::base
