/*
 * Finds the current user's home directory. A non-empty HOME is returned as it stands, and an empty
 * HOME gives nullopt. An unset HOME falls back to the password-database entry for the real user
 * id.
 */
#include "base/home/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vrel::base::home {
namespace {

std::optional<std::filesystem::path> password_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. From a 1024 start it doubles while below 1 MiB, so
    // the last try uses 1 MiB; an ERANGE at that size falls through to nullopt.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME")) {
    if (home[0] == '\0') return std::nullopt;
    return std::filesystem::path(home);
  }
  return password_database_home();
}

}  // namespace vrel::base::home
