// The rows the log store gives back: SyncLogEntry (one sync_logs row, with its JSON form) and
// SyncLogFilePaths (the output files written for one stage). Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vrel::runtime::log {

struct SyncLogEntry {
  std::string execution_id;
  std::string stage;
  std::string asset_name;
  std::string sync_type;
  std::string started_at;
  std::string finished_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  std::string date;

  friend bool operator==(const SyncLogEntry&, const SyncLogEntry&) = default;
};

// Keys in field order, camelCase, absent values as null.
nlohmann::ordered_json to_json(const SyncLogEntry& entry);

struct SyncLogFilePaths {
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

}  // namespace vrel::runtime::log
