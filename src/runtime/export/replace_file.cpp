/*
 * Writes a file whole through a fresh temporary sibling and a rename, so the name refers either to
 * the old content or to the complete new one, never to a partly written file.
 */
#include "runtime/export/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/unique_fd.h"

namespace vrel::runtime::exporting {
namespace {

// Shared by every call in the process; with the pid it makes each temporary name distinct across
// calls and threads.
std::atomic<unsigned long> g_counter{0};

base::Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err{errno};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path.parent_path() / (".vrel-tmp-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(++g_counter));
  base::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return base::Err{errno};
  // Each failure after the open closes the descriptor and removes the temporary file, leaving
  // `path` as it was.
  auto fail = [&](int error_number) -> base::Result<void, int> {
    fd.reset();
    ::unlink(temp.c_str());
    return base::Err{error_number};
  };
  if (auto written = write_all(fd.get(), bytes); !written.ok()) return fail(written.error());
  // The bytes reach the disk before they take the name, so a power loss cannot leave the name
  // on an empty file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vrel::runtime::exporting
