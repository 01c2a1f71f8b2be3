// evaluate_all: every selected compiled asset of a target evaluated at once (one task per asset
// on a base::thread::WorkerPool of at most kMaxWorkerThreads threads, the tasks beyond them
// waiting for a free one), except that evaluations on one database never exceed its client's
// max_concurrency; or previewed with the dry-run flag. Blocks until every task has ended; call
// from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/evaluate/result/evaluate_error.h"

namespace vrel::interface::evaluate {

using runtime::evaluate::result::EvaluateError;

// The results as one compact JSON array sorted by asset name, keys sorted at every depth, or the
// error of the first failing asset by name. Successful assets keep their cache files even when
// the call fails. An empty selection gives "[]".
//
// The selected assets are read under the target's shared lock (compile::load_compiled_assets),
// so a compile of the target that is writing it is waited for. A stop request (the caller's
// Ctrl-C) ends the call at once, that wait included: running conditions are killed with
// their process groups, assets not yet started are not evaluated, and an asset whose condition
// was stopped fails and writes no cache. What the call returns then is no outcome of the
// evaluation; the caller that stopped it drops it.
base::Result<std::string, EvaluateError> evaluate_all(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<std::filesystem::path>& cache_dir,
    bool dry_run, std::stop_token stop = {});

// The preview of one asset as compact JSON in declared order.
base::Result<std::string, EvaluateError> dry_run_from_compiled(std::string_view yaml_text);

}  // namespace vrel::interface::evaluate
