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

namespace vrel::runtime::evaluate {

// The evaluation cache below the current directory's state directory.
std::filesystem::path default_eval_cache_dir();

// A cache write failure fails the asset with "cache error: {}" although it was evaluated. The
// log store is opened only when both `log_db` and `log_dir` are given.
base::Result<std::string, EvaluateError> evaluate_from_compiled(
    std::string_view yaml_text, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& log_db,
    const std::optional<std::filesystem::path>& log_dir, const duration::Duration& default_timeout,
    const EvalOptions& options = {});

}  // namespace vrel::runtime::evaluate
