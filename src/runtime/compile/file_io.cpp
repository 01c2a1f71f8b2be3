/*
 * Reads, writes and lists files for the compiler, turning each errno into an Io CompileError with
 * the operating system's text and code. Both forms of write_text_file go through write_file_at:
 * one resolves against the current directory, the other against the descriptor of a Directory.
 * write_file_at compares the bytes already on disk first and replaces the file by a rename only
 * when they differ. Directory is a move-only owner that closes its descriptor. Listings come in
 * two forms: paths through std::filesystem, or names with a directory flag from readdir.
 */
#include "runtime/compile/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

#include "base/json/write.h"

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

namespace {

CompileError os_error(int error_number) { return CompileError::io(os_error_text(error_number)); }

Result<void, CompileError> write_file_at(int dir_fd, const char* name, std::string_view bytes) {
  // A recompile mostly writes what is there already; such a file is left alone, so its readers
  // and its modification time see no change.
  base::UniqueFd current_fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  struct stat info;
  // The comparison is tried only for a regular file of exactly the new size. Any other case, a
  // failed open included, falls through to replacing the file.
  if (current_fd.valid() && ::fstat(current_fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<size_t>(info.st_size) == bytes.size()) {
    std::string current(bytes.size(), '\0');
    size_t have = 0;
    while (have < current.size()) {
      ssize_t got = ::pread(current_fd.get(), current.data() + have, current.size() - have,
                            static_cast<off_t>(have));
      // A read interrupted by a signal is retried. An error or end of file stops the loop, and the
      // short count then fails the check below, so the file is rewritten.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    if (have == current.size() && current == bytes) return {};
  }
  current_fd.reset();
  // Replaced whole by rename: a compile killed midway leaves each file old or new, never torn.
  // The target is rebuilt by the next compile, so no flush to disk is waited for.
  auto replaced = base::replace_file_at(dir_fd, name, bytes, base::Flush::kNone);
  if (!replaced.ok()) return Err{os_error(replaced.error())};
  return {};
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", base::os_error_text(error_number), error_number);
}

Result<std::string, CompileError> read_text_file(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  if (!read.ok()) return Err{os_error(read.error())};
  std::string text = std::move(read).value();
  if (base::find_invalid_utf8(text)) {
    return Err{CompileError::io("stream did not contain valid UTF-8")};
  }
  return text;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The descriptor held so far is closed before the other's is taken. The other is left at -1,
    // so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<Directory, CompileError> open_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{os_error(errno)};
  return Directory(fd);
}

Result<void, CompileError> write_text_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  return write_file_at(AT_FDCWD, path.c_str(), bytes);
}

Result<void, CompileError> write_text_file(const Directory& dir, const std::string& name,
                                           std::string_view bytes) {
  return write_file_at(dir.fd(), name.c_str(), bytes);
}
Result<std::vector<std::filesystem::path>, CompileError> list_directory(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Err{os_error(ec.value())};
  // Errors from increment land in ec rather than being thrown. They are checked in the body and
  // again after the loop, since a failed step may also end the iteration.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err{os_error(ec.value())};
    entries.push_back(it->path());
  }
  if (ec) return Err{os_error(ec.value())};
  return entries;
}

Result<std::vector<DirectoryEntry>, CompileError> list_directory_entries(
    const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Err{os_error(errno)};
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns nullptr both at the end and on an error. errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        int error = errno;
        ::closedir(stream);
        return Err{os_error(error)};
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry& out = entries.emplace_back();
    out.name = std::string(name);
    if (entry->d_type == DT_DIR) {
      out.is_directory = true;
    } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info;
      out.is_directory =
          ::fstatat(::dirfd(stream), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
  }
  ::closedir(stream);
  return entries;
}

}  // namespace vrel::runtime::compile
