// The export as the Python module calls it: the dry run and the explicit export read vrel.yaml
// of the working directory and return compact JSON arrays; the gated export returns nothing.
// Each call builds and releases everything it uses and blocks the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace vrel::interface::exporting {

// The display text of the configuration error or export error that ended a call.
struct CallError {
  std::string text;
  std::string to_string() const { return text; }
};

// `[{"table":...,"count":...[,"file_count":...]},...]` for one table (by name) or all. A stop
// ends the wait for another process's write to the log database.
base::Result<std::string, CallError> export_dry_run(const std::optional<std::string>& select,
                                                    std::stop_token stop = {});

// `[{"table":...,"rows_exported":...},...]`; the Connection is looked up in `resources_dir`.
//
// A stop request (the caller's Ctrl-C) ends the call at once: the running statement, upload or
// duckdb tool is ended, no other starts, and each table keeps the watermark its last merged rows
// gave it. What the call returns then is no outcome of the export; the caller that stopped it
// drops it.
base::Result<std::string, CallError> export_logs(const std::optional<std::string>& select,
                                                 const std::filesystem::path& resources_dir,
                                                 std::stop_token stop = {});

// Exports when `<project_dir>/vrel.yaml` configures it and its interval has passed; logs its
// failures and never fails. A stop ends it as it ends export_logs, without the marker.
void try_export(const std::filesystem::path& resources_dir,
                const std::filesystem::path& project_dir, std::stop_token stop = {});

}  // namespace vrel::interface::exporting
