// The body of a serve evaluate task: one asset's conditions evaluated from its compiled YAML,
// cached condition results taken where they are still valid, then the evaluation cache and the
// per-condition cache written. Blocks the calling thread (the task's own); owns its inputs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/asset.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/serve/reconciler/task_context.h"

namespace vrel::runtime::serve::reconciler {

struct EvaluateTaskInput {
  std::string asset;
  // The compiled asset's YAML text.
  std::string yaml;
  // The evaluation cache; `<state_dir>/cache/evaluate` when none.
  std::optional<std::filesystem::path> cache_dir;
  // Serve's state directory: the per-condition cache is always `<state_dir>/cache/evaluate`.
  std::filesystem::path state_dir;
  duration::Duration default_timeout;
  // The evaluation that follows a sync runs every condition, whatever the cache holds.
  bool follows_sync = false;
  // The asset read from `yaml` once for all its tasks; when none, `yaml` is read here.
  std::shared_ptr<const compile::CompiledAsset> compiled = nullptr;
};

struct EvaluateOutcome {
  // RFC 3339 texts: when the body started (its connection permit held) and when both caches
  // were written.
  std::string started_at;
  std::string finished_at;
  std::variant<evaluate::result::AssetEvalResult, evaluate::result::EvaluateError> result;
  // The task was stopped before it recorded anything: no cache was written, and no row may be
  // written and nothing applied for it either. Decided once, by the body, so a stop that comes
  // later never parts a cache entry from its row.
  bool abandoned = false;
};

// How the task evaluates the conditions it has no cached result for: evaluate_conditions, or a
// test's stand-in. Called on the task's thread.
using ConditionsEvaluator = std::function<
    base::Result<std::vector<evaluate::ConditionResult>, evaluate::result::EvaluateError>(
        std::string_view asset_name, std::span<const compile::ResolvedOnDriftEntry> on_drift,
        const evaluate::Connection* connection, const duration::Duration& default_timeout,
        const evaluate::CachedResults& cached, const evaluate::EvalOptions& options)>;

// Never fails as a whole: an unreadable YAML, a failed connection, a failing condition or an
// unwritable evaluation cache is the outcome's error (no cache is written after an error). A
// failed per-condition cache write is only a warning. The result carries no evaluation id.
// Whether the evaluation is recorded is decided once, when its conditions have ended: a context
// already stopping then (a condition the stop ended, or a result that came too late) makes the
// outcome abandoned, with the cache error "serve is shutting down, nothing written" for a result,
// and no cache is written; otherwise both caches are written, whatever stop comes meanwhile, and
// the caller writes the rows. `conditions` is evaluate_conditions when empty.
EvaluateOutcome run_evaluate_task(const EvaluateTaskInput& input, const TaskContext& context,
                                  const ConditionsEvaluator& conditions = {});

}  // namespace vrel::runtime::serve::reconciler
