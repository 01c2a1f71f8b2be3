// The date helpers of the log rows and the stage output files below the stage-log directory:
// `<logs>/<asset>/<YYYY>/<MM>/<DD>/<stamp>_<stage>.stdout|.stderr`.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/log/log_error.h"
#include "runtime/log/sync_log_entry.h"

namespace vrel::runtime::log {

// The first ten characters of a timestamp when they read as YYYY-MM-DD by shape (the parts
// are not tested for digits); otherwise InvalidTimestamp carrying the whole text.
base::Result<std::string, LogError> parse_date(std::string_view timestamp);

// Year, month and day of a parse_date result.
std::array<std::string_view, 3> split_date(std::string_view date);

// The two output file paths of one stage below the stage-log directory.
SyncLogFilePaths stage_log_paths(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                 std::string_view started_at, std::string_view date,
                                 std::string_view stage);

// Writes the two output files of one stage at its stage_log_paths, creating their directory.
base::Result<void, LogError> write_stage_logs(const SyncLogFilePaths& paths,
                                              std::string_view stdout_text,
                                              std::string_view stderr_text);

}  // namespace vrel::runtime::log
