#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace vrel::base {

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

}  // namespace vrel::base
