// dry_run_sync: the stages a sync would run and their command lines, chosen exactly as a run
// chooses them, without starting anything. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/kind/sync.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync {

struct DryRunStage {
  result::Stage stage = result::Stage::kRun;
  // The step's args as configured, program first.
  std::vector<std::string> args;

  bool operator==(const DryRunStage&) const = default;
};

struct DryRunSyncResult {
  std::string asset_name;
  result::SyncType sync_type = result::SyncType::kSync;
  std::vector<DryRunStage> stages;

  bool operator==(const DryRunSyncResult&) const = default;
};

// Never fails; a requested list naming only stages the Sync lacks gives no stages.
DryRunSyncResult dry_run_sync(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<result::Stage>>& requested);

// Declared member order.
nlohmann::ordered_json to_json(const DryRunStage& stage);
nlohmann::ordered_json to_json(const DryRunSyncResult& result);
// A generic value (keys sorted when written), the form a proposal embeds.
nlohmann::json to_value(const DryRunStage& stage);

}  // namespace vrel::runtime::sync
