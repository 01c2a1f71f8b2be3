/*
 * Builds the unreachable paths and the Unix socket the reader tests run against. make_hostile_dirs
 * writes its file and link into `root`, while make_socket leaves a bound socket name on disk.
 */
#include "support/hostile_paths.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace vrel::testing {

std::vector<HostileDir> make_hostile_dirs(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  write_file(root / "file", "a file where a directory is expected");
  // The link's target is its own relative name, so resolving root/loop leads back to itself and
  // any lookup through it fails with ELOOP.
  std::filesystem::create_symlink("loop", root / "loop");
  return {
      {"a file on the way", root / "file", ENOTDIR},
      {"a link loop", root / "loop", ELOOP},
      {"a name too long", root / std::string(300, 'n'), ENAMETOOLONG},
  };
}

void make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size check leaves room for the terminating NUL that memcpy copies along with the path.
  if (path.native().size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path.string());
  }
  ::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("bind failed: " + path.string());
}

}  // namespace vrel::testing
