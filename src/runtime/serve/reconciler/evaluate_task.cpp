#include "runtime/serve/reconciler/evaluate_task.h"

#include <memory>
#include <tuple>
#include <utility>

#include "base/time_text/time_text.h"
#include "runtime/compile/output.h"
#include "runtime/config/load_config.h"
#include "runtime/evaluate/asset.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/serve/reconciler/condition_cache.h"
#include "runtime/storage/local.h"

namespace vrel::runtime::serve::reconciler {
namespace {

using evaluate::result::AssetEvalResult;
using evaluate::result::EvaluateError;

// What an evaluation that was stopped before its caches were written gives; nothing of it is
// logged or applied.
EvaluateError stopped_before_writing() {
  return EvaluateError::cache("serve is shutting down, nothing written");
}

// The outcome, and whether it is abandoned (see EvaluateOutcome).
std::pair<std::variant<AssetEvalResult, EvaluateError>, bool> evaluate(
    const EvaluateTaskInput& input, const TaskContext& context,
    const ConditionsEvaluator& conditions) {
  const base::Clock& clock = context.clock_or_system();
  std::shared_ptr<const compile::CompiledAsset> asset = input.compiled;
  if (!asset) {
    auto read = compile::read_compiled_asset(input.yaml);
    if (!read.ok()) {
      return {EvaluateError::parse_compiled_asset(read.error().to_string()), context.stopping()};
    }
    asset = std::make_shared<const compile::CompiledAsset>(std::move(*read));
  }

  std::unique_ptr<evaluate::Connection> connection;
  if (asset->connection) {
    auto made = kind::connection::connect(*asset->connection, input.default_timeout);
    if (!made.ok()) {
      return {EvaluateError::connection(made.error().to_string()), context.stopping()};
    }
    connection = std::move(*made);
  }

  // Both caches live below serve's own state directory, so a project directory other than the
  // working directory never splits them in two.
  const std::filesystem::path shared_dir = config::evaluate_cache_dir(input.state_dir);
  storage::LocalConditionCache condition_cache(shared_dir);
  evaluate::CachedResults cached;
  if (!input.follows_sync) cached = resolve_cached_conditions(*asset, condition_cache, clock);

  evaluate::EvalOptions options{context.stop, &clock};
  auto evaluated = conditions ? conditions(input.asset, asset->spec.on_drift, connection.get(),
                                           input.default_timeout, cached, options)
                              : evaluate::evaluate_conditions(
                                    input.asset, asset->spec.on_drift, connection.get(),
                                    input.default_timeout, cached, options);
  // The one look at the stop: an evaluation abandoned at shutdown writes nothing (asset_status
  // would report a result that no log row backs), and one that passes here writes its caches and
  // gets its rows, so a stop that lands in between parts neither from the other.
  const bool abandoned = context.stopping();
  if (!evaluated.ok()) return {std::move(evaluated).error(), abandoned};
  if (abandoned) return {stopped_before_writing(), true};
  AssetEvalResult result = AssetEvalResult::from_conditions(input.asset, std::move(*evaluated));
  storage::LocalCache cache(input.cache_dir ? *input.cache_dir : shared_dir);
  auto written = cache.write(result);
  if (!written.ok()) return {EvaluateError::cache(written.error().to_string()), false};
  update_condition_cache(*asset, result, condition_cache, clock);
  return {std::move(result), false};
}

}  // namespace

EvaluateOutcome run_evaluate_task(const EvaluateTaskInput& input, const TaskContext& context,
                                  const ConditionsEvaluator& conditions) {
  const base::Clock& clock = context.clock_or_system();
  EvaluateOutcome outcome;
  outcome.started_at = base::time_text::format_rfc3339(clock.now());
  std::tie(outcome.result, outcome.abandoned) = evaluate(input, context, conditions);
  outcome.finished_at = base::time_text::format_rfc3339(clock.now());
  return outcome;
}

}  // namespace vrel::runtime::serve::reconciler
