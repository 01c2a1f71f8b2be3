#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace vrel::base {
namespace {

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A fresh temporary file next to `name`. The name carries no part of the target's own name, so
// that a target whose name is as long as the file system allows still gets one.
Result<UniqueFd, int> create_temporary(int dir_fd, const std::filesystem::path& name,
                                       std::filesystem::path& temp) {
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    temp = name.parent_path() / fmt::format(".vrel-tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return fd;
    // Left behind by a killed process that had this process id before.
    if (errno == EEXIST) continue;
    if (errno == EINTR) continue;
    return Err{errno};
  }
}

}  // namespace

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(::strerror_r(error_number, buf, sizeof buf));
}

Result<std::string, int> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err{errno};
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Err{errno};
  // Sized from the file's length, plus room to notice that it grew meanwhile.
  std::string text(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{errno};
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  return text;
}

Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                               Flush flush) {
  return replace_file_at(AT_FDCWD, path, bytes, flush);
}

Result<void, int> replace_file_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, Flush flush) {
  std::filesystem::path temp;
  UniqueFd fd = VREL_TRY(create_temporary(dir_fd, name, temp));
  auto fail = [&](int error_number) -> Result<void, int> {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Err{error_number};
  };
  if (auto written = write_all(fd.get(), bytes); !written.ok()) return fail(written.error());
  if (flush == Flush::kData && ::fdatasync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vrel::base
