#include "runtime/serve/reconciler/evaluate_task.h"

#include <memory>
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

std::variant<AssetEvalResult, EvaluateError> evaluate(const EvaluateTaskInput& input,
                                                      const TaskContext& context,
                                                      const ConditionsEvaluator& conditions) {
  const base::Clock& clock = context.clock_or_system();
  std::shared_ptr<const compile::CompiledAsset> asset = input.compiled;
  if (!asset) {
    auto read = compile::read_compiled_asset(input.yaml);
    if (!read.ok()) return EvaluateError::parse_compiled_asset(read.error().to_string());
    asset = std::make_shared<const compile::CompiledAsset>(std::move(*read));
  }

  std::unique_ptr<evaluate::Connection> connection;
  if (asset->connection) {
    auto made = kind::connection::connect(*asset->connection, input.default_timeout);
    if (!made.ok()) return EvaluateError::connection(made.error().to_string());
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
  if (!evaluated.ok()) return std::move(evaluated).error();
  AssetEvalResult result = AssetEvalResult::from_conditions(input.asset, std::move(*evaluated));

  // An evaluation abandoned at shutdown writes nothing: asset_status would report a result that
  // no log row backs. Looked at before each write, since the stop may come between them.
  if (context.stopping()) return stopped_before_writing();
  storage::LocalCache cache(input.cache_dir ? *input.cache_dir : shared_dir);
  auto written = cache.write(result);
  if (!written.ok()) return EvaluateError::cache(written.error().to_string());
  if (context.stopping()) return stopped_before_writing();
  update_condition_cache(*asset, result, condition_cache, clock);
  return result;
}

}  // namespace

EvaluateOutcome run_evaluate_task(const EvaluateTaskInput& input, const TaskContext& context,
                                  const ConditionsEvaluator& conditions) {
  const base::Clock& clock = context.clock_or_system();
  EvaluateOutcome outcome;
  outcome.started_at = base::time_text::format_rfc3339(clock.now());
  outcome.result = evaluate(input, context, conditions);
  outcome.finished_at = base::time_text::format_rfc3339(clock.now());
  return outcome;
}

}  // namespace vrel::runtime::serve::reconciler
