/*
 * Derives the date of a log timestamp and the paths and contents of a stage's output files.
 * parse_date cuts the date head from a timestamp, and split_date cuts that head into year, month
 * and day. stage_log_paths uses those parts to build a per-asset, per-day directory and the two
 * file names, and write_stage_logs creates that directory and writes both files.
 */
#include "runtime/log/file.h"

#include <algorithm>

#include "base/file.h"

namespace vrel::runtime::log {

base::Result<std::string, LogError> parse_date(std::string_view timestamp) {
  auto fail = [&] { return base::Err{LogError::invalid_timestamp(std::string(timestamp))}; };
  if (timestamp.size() < 10) return fail();
  // A continuation byte right after the cut means the cut falls inside a character.
  if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80) {
    return fail();
  }
  std::string_view head = timestamp.substr(0, 10);
  // Dashes must sit at indexes 4 and 7 and nowhere else among the first ten characters.
  if (head[4] != '-' || head[7] != '-' || std::count(head.begin(), head.end(), '-') != 2) {
    return fail();
  }
  return std::string(head);
}

std::array<std::string_view, 3> split_date(std::string_view date) {
  return {date.substr(0, 4), date.substr(5, 2), date.substr(8, 2)};
}

SyncLogFilePaths stage_log_paths(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                 std::string_view started_at, std::string_view date,
                                 std::string_view stage) {
  auto [year, month, day] = split_date(date);
  std::string stamp(started_at);
  // Colons become dashes so the start time can be part of a file name.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::filesystem::path dir = logs_dir / std::string(asset_name) / std::string(year) /
                              std::string(month) / std::string(day);
  // The stage suffix keeps the pre, run and post files of one start time apart in the same
  // directory.
  std::string base_name = stamp + "_" + std::string(stage);
  return SyncLogFilePaths{dir / (base_name + ".stdout"), dir / (base_name + ".stderr")};
}

base::Result<void, LogError> write_stage_logs(const SyncLogFilePaths& paths,
                                              std::string_view stdout_text,
                                              std::string_view stderr_text) {
  auto io = [](base::FileError e) { return LogError::io(std::move(e.message)); };
  // Both files share one parent, so one create_dirs is enough; stdout is written first, and a
  // failure there leaves stderr unwritten.
  VREL_TRY_VOID(base::create_dirs(paths.stdout_path.parent_path()).map_error(io));
  VREL_TRY_VOID(base::write_file(paths.stdout_path, stdout_text).map_error(io));
  return base::write_file(paths.stderr_path, stderr_text).map_error(io);
}

}  // namespace vrel::runtime::log
