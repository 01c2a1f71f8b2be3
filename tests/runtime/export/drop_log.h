// DropLog: puts the duckdb wrapper of tests/tools/duckdb-drops first on the PATH with a log file
// of its own, so a test can read how many rows each staging table held when the export dropped
// it. Test code only; one thread, and no other thread may read the environment meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::testing {

class DropLog {
 public:
  // The row count of the last staging table of `table` dropped in `dataset`, or -1 when none
  // was dropped (or it could not be counted).
  std::int64_t staged(const std::string& dataset, const std::string& table) const {
    const std::string prefix = "\"" + dataset + "\".\"_staging_" + table + "_";
    std::int64_t count = -1;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t space = line.rfind(' ');
      if (!line.starts_with(prefix) || space == std::string::npos) continue;
      count = std::stoll(line.substr(space + 1));
    }
    return count;
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "drops.log"; }

  TempDir dir_;
  ScopedEnv path_ = ScopedEnv::path_with(std::filesystem::path(VREL_TOOLS_DIR) / "duckdb-drops");
  ScopedEnv log_{"VREL_DUCKDB_DROP_LOG", log_path().string()};
};

}  // namespace vrel::testing
