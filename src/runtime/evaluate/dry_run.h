// The preview of an evaluation: per asset, the conditions that would be evaluated, as the
// compiled asset holds them. Pure; nothing is contacted, run or written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/compile/resolved_asset.h"

namespace vrel::runtime::evaluate {

struct DryRunResult {
  std::string asset_name;
  // One object per condition in evaluation order: durations and cron schedules as their texts,
  // absent optionals as null, except `timeout` (and a Command's `identity`), left out when unset.
  nlohmann::ordered_json conditions = nlohmann::ordered_json::array();
};

DryRunResult dry_run_asset(std::string_view asset_name,
                           std::span<const compile::ResolvedOnDriftEntry> on_drift);

// {"assetName": ..., "conditions": [...]}, declared order.
nlohmann::ordered_json to_json(const DryRunResult& result);

}  // namespace vrel::runtime::evaluate
