// Small POSIX file helpers shared by the persistence stores: whole-file reads, records replaced
// whole by rename, plain writes of new files, directory creation and listing. Stateless;
// thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace vrel::runtime::storage {

// An operating-system failure: errno and a text naming the path.
struct FileError {
  int error_number = 0;
  std::string message;

  std::string to_string() const { return message; }
};

template <class T>
using FileResult = base::Result<T, FileError>;

FileError file_error(const std::filesystem::path& path, int error_number);

// The directory and its missing parents, mode 0777 less the umask; an existing one is success.
FileResult<void> create_dirs(const std::filesystem::path& dir);

// Creates or truncates the file (mode 0666 less the umask) and writes all bytes. For files
// that no reader looks at while they are written (a private temporary, a new output file).
FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file whole through a temporary file and a rename (base::replace_file), so a
// reader, or a process killed midway, never leaves or meets a partial record. State records
// wait for their bytes to reach the disk; caches, rewritten at every evaluation, need not.
FileResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                              base::Flush flush = base::Flush::kData);

// The whole file; ENOENT stays visible through error_number.
FileResult<std::string> read_file(const std::filesystem::path& path);

// Like read_file, but the text must be valid UTF-8.
FileResult<std::string> read_text_file(const std::filesystem::path& path);

// True when the path's metadata can be read (following symlinks).
bool path_exists(const std::filesystem::path& path);

// True when anything is at the path itself, a symbolic link included even when it dangles.
bool entry_exists(const std::filesystem::path& path);

// Removes a file: true when removed, false when there was none.
FileResult<bool> remove_file(const std::filesystem::path& path);

// The entry names of a directory in listing order, without "." and "..".
FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& dir);

// The extension of a file name as a path library sees it: after the last dot, except that a
// name whose only dot leads it (".json") has none. Gives false when there is none.
bool split_extension(std::string_view name, std::string_view& stem, std::string_view& extension);

}  // namespace vrel::runtime::storage
