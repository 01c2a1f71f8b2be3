// One compiled asset evaluated into one AssetEvalResult: its conditions in order, one after
// another, and, with a log store, the evaluation recorded under a fresh id. Blocks the calling
// thread; the asset, connection and log store are borrowed for the call.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/evaluate/condition.h"
#include "runtime/log/log_store.h"

namespace vrel::runtime::evaluate {

using result::AssetEvalResult;

// Condition name to a result still valid for it; such a condition is not evaluated again.
using CachedResults = std::map<std::string, ConditionResult, std::less<>>;

// The conditions of every onDrift entry in order; the first failure ends the walk and is the
// outcome, a drift does not.
base::Result<std::vector<ConditionResult>, EvaluateError> evaluate_conditions(
    std::string_view asset_name, std::span<const compile::ResolvedOnDriftEntry> on_drift,
    const Connection* connection, const duration::Duration& default_timeout,
    const CachedResults& cached, const EvalOptions& options = {});

// Every condition of the asset. With a log store, writes one evaluate_logs row per condition
// and sets evaluation_id; a failed write fails the evaluation.
base::Result<AssetEvalResult, EvaluateError> evaluate_asset(
    const compile::CompiledAsset& asset, const Connection* connection,
    const duration::Duration& default_timeout, log::LogStore* log_store,
    const EvalOptions& options = {});

}  // namespace vrel::runtime::evaluate
