/*
 * Builds an AssetEvalResult whose readiness is the conjunction of its condition statuses, with no
 * evaluation id set.
 */
#include "runtime/evaluate/result/asset_eval_result.h"

#include <algorithm>

namespace vrel::runtime::evaluate::result {

AssetEvalResult AssetEvalResult::from_conditions(std::string asset_name,
                                                 std::vector<ConditionResult> conditions) {
  // std::all_of over an empty range is true, so an asset with no conditions counts as ready.
  bool ready = std::all_of(conditions.begin(), conditions.end(),
                           [](const ConditionResult& c) { return c.status.is_ready(); });
  return AssetEvalResult{std::move(asset_name), ready, std::move(conditions), std::nullopt};
}

}  // namespace vrel::runtime::evaluate::result
