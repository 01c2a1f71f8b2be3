#include "support/stale_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"

namespace vrel::testing {

pid_t dead_pid() {
  // A sysctl file reads whole only in one read, so not through read_file.
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pid_max = 4'194'304;
  in >> pid_max;
  return static_cast<pid_t>(pid_max + 1);
}

void write_aged(const std::filesystem::path& path, std::chrono::seconds age) {
  write_file(path, "partial");
  const timespec then{::time(nullptr) - age.count(), 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vrel::testing
