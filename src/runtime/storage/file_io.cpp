/*
 * Wraps POSIX calls and base's file helpers so that each failure becomes a FileError holding errno
 * and a message led by the path. Writes either truncate in place (write_file) or go through
 * base::replace_file; reads load the whole file, optionally checked for UTF-8. Existence checks,
 * unlink, directory listing and extension splitting give plain values where absence is not an
 * error.
 */
#include "runtime/storage/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

#include "base/json/write.h"
#include "base/utf8.h"

namespace vrel::runtime::storage {

// The message is the path, a colon and the system's text for the errno.
FileError file_error(const std::filesystem::path& path, int error_number) {
  return FileError{error_number,
                   fmt::format("{}: {}", path.string(), base::os_error_text(error_number))};
}

FileResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Err{file_error(dir, ec.value())};
  return {};
}

FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file first, so a reader at that moment can meet an empty or
  // partial file; O_CLOEXEC keeps the descriptor from child processes.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::Err{file_error(path, errno)};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that interrupts write retries it; a short write only advances the view, so the
      // loop ends once every byte was taken.
      if (errno == EINTR) continue;
      return base::Err{file_error(path, errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // release() takes the descriptor from UniqueFd so it is not closed twice; close can report a
  // deferred write error, which is returned.
  if (::close(fd.release()) != 0) return base::Err{file_error(path, errno)};
  return {};
}

FileResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                              base::Flush flush) {
  auto replaced = base::replace_file(path, bytes, flush);
  if (!replaced.ok()) return base::Err{file_error(path, replaced.error())};
  return {};
}

FileResult<std::string> read_file(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  if (!read.ok()) return base::Err{file_error(path, read.error())};
  return std::move(read).value();
}

FileResult<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text = VREL_TRY(read_file(path));
  // Any invalid sequence rejects the whole file with EILSEQ.
  if (base::find_invalid_utf8(text)) {
    return base::Err{FileError{EILSEQ, fmt::format("{}: file is not valid UTF-8", path.string())}};
  }
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

FileResult<bool> remove_file(const std::filesystem::path& path) {
  // A missing file gives false rather than an error, so a second removal is not a failure.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Err{file_error(path, errno)};
}

FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return base::Err{file_error(dir, errno)};
  std::vector<std::string> names;
  for (;;) {
    // readdir gives null both at the end and on error; only errno, reset before each call, tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(handle);
      if (err != 0) return base::Err{file_error(dir, err)};
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

bool split_extension(std::string_view name, std::string_view& stem, std::string_view& extension) {
  // ".." would otherwise split into stem "." and an empty extension.
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  // A leading dot (".json") has no extension; "a.tar.gz" gives stem "a.tar" and extension "gz",
  // and "file." gives true with an empty extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  stem = name.substr(0, dot);
  extension = name.substr(dot + 1);
  return true;
}

}  // namespace vrel::runtime::storage
