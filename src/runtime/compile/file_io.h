// Whole-file reads and writes and directory listings for the compiler, every failure an
// Io CompileError carrying the operating system's text. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"

namespace vrel::runtime::compile {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The whole file, which must be valid UTF-8.
base::Result<std::string, CompileError> read_text_file(const std::filesystem::path& path);

// An open directory, for writing many files in it without walking its path each time. Closes
// itself; move-only.
class Directory {
 public:
  Directory() = default;
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory();
  Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Directory& operator=(Directory&& other) noexcept;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

base::Result<Directory, CompileError> open_directory(const std::filesystem::path& dir);

// write_text_file for the file `name` inside `dir`.
base::Result<void, CompileError> write_text_file(const Directory& dir, const std::string& name,
                                                 std::string_view bytes);

// Makes the file hold exactly `bytes`, replaced whole through a temporary file and a rename; a
// file that holds them already is left untouched.
base::Result<void, CompileError> write_text_file(const std::filesystem::path& path,
                                                 std::string_view bytes);

// The entry paths of a directory in listing order; the whole listing is read before returning.
base::Result<std::vector<std::filesystem::path>, CompileError> list_directory(
    const std::filesystem::path& dir);

struct DirectoryEntry {
  std::string name;
  // Following symbolic links; a broken link is no directory.
  bool is_directory = false;
};

// Like list_directory, with each entry's type taken from the listing itself where it can be, so
// a walk over many files does not stat each of them.
base::Result<std::vector<DirectoryEntry>, CompileError> list_directory_entries(
    const std::filesystem::path& dir);

}  // namespace vrel::runtime::compile
