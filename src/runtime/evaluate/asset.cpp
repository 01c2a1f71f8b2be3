/*
 * Evaluates an asset's conditions in declared order, reusing any cached result. It then builds the
 * asset result and, when a log store is given, records it under a new id. The start and finish
 * times come from the options' clock.
 */
#include "runtime/evaluate/asset.h"

#include "base/log.h"
#include "base/time_text/time_text.h"
#include "base/uuid.h"

namespace vrel::runtime::evaluate {

namespace {
constexpr std::string_view kLogTarget = "vrel_core::runtime::evaluate";
}

base::Result<std::vector<ConditionResult>, EvaluateError> evaluate_conditions(
    std::string_view asset_name, std::span<const compile::ResolvedOnDriftEntry> on_drift,
    const Connection* connection, const duration::Duration& default_timeout,
    const CachedResults& cached, const EvalOptions& options) {
  std::vector<ConditionResult> results;
  for (const auto& entry : on_drift) {
    for (const auto& condition : entry.conditions) {
      // A cached hit is reused as is, with no connection, timeout or stop check. evaluate_asset
      // always passes an empty cache, so every condition runs there.
      if (auto hit = cached.find(condition.name()); hit != cached.end()) {
        base::log_event(base::LogLevel::kDebug, kLogTarget,
                        "using cached condition result (TTL valid)",
                        {base::found_field("asset", asset_name),
                         base::found_field("condition", condition.name())});
        results.push_back(hit->second);
        continue;
      }
      results.push_back(VREL_TRY(
          evaluate_condition(condition, asset_name, connection, default_timeout, options)));
    }
  }
  return results;
}

base::Result<AssetEvalResult, EvaluateError> evaluate_asset(
    const compile::CompiledAsset& asset, const Connection* connection,
    const duration::Duration& default_timeout, log::LogStore* log_store,
    const EvalOptions& options) {
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  // Read before any condition runs, so the logged start covers all the condition work. finished_at
  // is read after the work, and only when a log is written.
  std::string started_at = base::time_text::format_rfc3339(clock.now());
  auto conditions = VREL_TRY(evaluate_conditions(asset.name(), asset.spec.on_drift, connection,
                                                 default_timeout, CachedResults{}, options));
  AssetEvalResult result = AssetEvalResult::from_conditions(asset.name(), std::move(conditions));
  if (log_store == nullptr) return result;
  std::string id = base::generate_uuid(clock);
  std::string finished_at = base::time_text::format_rfc3339(clock.now());
  auto written = log_store->write_evaluate_log(id, result, started_at, finished_at);
  // evaluation_id is set only after the write succeeds, so with a log store a returned id always
  // has its log row. Without a store, the result is returned as from_conditions built it.
  if (!written.ok()) return base::Err{EvaluateError::log(written.error().to_string())};
  result.evaluation_id = std::move(id);
  return result;
}

}  // namespace vrel::runtime::evaluate
