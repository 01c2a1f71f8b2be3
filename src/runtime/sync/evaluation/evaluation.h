// The evaluation helpers of the sync side: evaluate an asset and refresh its evaluation cache,
// and tie an evaluation to a sync execution in the log. Cache and link failures only warn.
// Blocking; everything is borrowed for the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/evaluate/asset.h"
#include "runtime/log/log_store.h"
#include "runtime/sync/error/sync_error.h"

namespace vrel::runtime::sync::evaluation {

// evaluate_asset, then write_eval_cache on success; an evaluation failure is the evaluate error
// as it is (EvaluateError::Kind::kStopped when the caller's stop ended it) and leaves the cache
// alone.
base::Result<evaluate::AssetEvalResult, evaluate::EvaluateError> evaluate_and_cache(
    const compile::CompiledAsset& asset, const evaluate::Connection* connection,
    const duration::Duration& default_timeout, log::LogStore* log_store,
    const std::optional<std::filesystem::path>& cache_dir,
    const evaluate::EvalOptions& options = {});

// Writes `<cache_dir>/<assetName>.json`; nothing without a directory.
void write_eval_cache(const std::optional<std::filesystem::path>& cache_dir,
                      const evaluate::AssetEvalResult& result);

// One sync_evaluations row; nothing without both a store and an evaluation id.
void link_evaluation(log::LogStore* log_store, std::string_view execution_id,
                     const std::optional<std::string>& evaluation_id);

}  // namespace vrel::runtime::sync::evaluation
