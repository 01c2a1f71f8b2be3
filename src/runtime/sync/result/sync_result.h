// The outcome of a sync run: Stage, SyncType, StageResult and SyncExecutionResult. Plain values
// made by the sync workflow and stored by the log store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/result.h"

namespace vrel::runtime::sync::result {

enum class Stage { kPre, kRun, kPost };

// "pre", "run" or "post".
std::string_view stage_text(Stage stage);
std::optional<Stage> stage_from_text(std::string_view text);

enum class SyncType { kSync };

// "sync".
std::string_view sync_type_text(SyncType type);

struct StageResult {
  Stage stage = Stage::kRun;
  // 0 to 255, or -1 when a signal ended the process.
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // RFC 3339 UTC texts.
  std::string started_at;
  std::string finished_at;
  std::vector<std::string> args;

  friend bool operator==(const StageResult&, const StageResult&) = default;
};

struct SyncExecutionResult {
  std::string execution_id;
  std::string asset_name;
  SyncType sync_type = SyncType::kSync;
  std::vector<StageResult> stages;
  bool success = true;

  friend bool operator==(const SyncExecutionResult&, const SyncExecutionResult&) = default;
};

// Declared member order, every key present.
nlohmann::ordered_json to_json(const StageResult& stage);
nlohmann::ordered_json to_json(const SyncExecutionResult& result);

// The text dump_compact(to_json(result)) gives, written straight from the record: sized first and
// allocated once, each stage's output let go as soon as it is written, so that the output of a
// step costs one extra copy at most. Text that is not UTF-8 becomes U+FFFD.
std::string to_compact_json(SyncExecutionResult&& result);

// Strict readers (also as fields of other records).
base::Result<Stage, base::json::JsonError> json_read(base::json::Tag<Stage>,
                                                     const base::json::Value& v);
base::Result<SyncType, base::json::JsonError> json_read(base::json::Tag<SyncType>,
                                                        const base::json::Value& v);
base::Result<StageResult, base::json::JsonError> json_read(base::json::Tag<StageResult>,
                                                           const base::json::Value& v);
base::Result<SyncExecutionResult, base::json::JsonError> json_read(
    base::json::Tag<SyncExecutionResult>, const base::json::Value& v);

base::Result<SyncExecutionResult, base::json::JsonError> read_sync_execution_result(
    std::string_view text);

}  // namespace vrel::runtime::sync::result
