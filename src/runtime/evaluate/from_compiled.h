// One asset's evaluation from its compiled YAML text, as a task of the on-demand evaluation:
// it opens its own connection (and log store when asked), evaluates, writes the evaluation
// cache and returns the result's compact JSON. Blocks; owns everything it opens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/condition.h"
#include "runtime/kind/connection/concurrency_limits.h"

namespace vrel::runtime::evaluate {

// The evaluation cache below the current directory's state directory.
std::filesystem::path default_eval_cache_dir();

// A cache write failure fails the asset with "cache error: {}" although it was evaluated. The
// log store is opened only when both `log_db` and `log_dir` are given. With `limits`, the
// evaluation waits for a permit of its connection's database once connected and holds it to the
// end, so concurrent evaluations never exceed what that database allows.
base::Result<std::string, EvaluateError> evaluate_from_compiled(
    std::string_view yaml_text, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& log_db,
    const std::optional<std::filesystem::path>& log_dir, const duration::Duration& default_timeout,
    const EvalOptions& options = {}, kind::connection::ConcurrencyLimits* limits = nullptr);

}  // namespace vrel::runtime::evaluate
