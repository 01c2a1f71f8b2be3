/*
 * Wraps evaluate::evaluate_asset with a write of the result to a local cache, and records which
 * evaluation belongs to which sync execution as a row in the log store's database. Cache and link
 * failures are logged as warnings and swallowed, so neither one can fail the caller.
 */
#include "runtime/sync/evaluation/evaluation.h"

#include "base/log.h"
#include "runtime/storage/local.h"

namespace vrel::runtime::sync::evaluation {
namespace {
// Same text as the kLogTarget of log_target.h.
constexpr std::string_view kLogTarget = "vrel_core::runtime::sync";
}

base::Result<evaluate::AssetEvalResult, evaluate::EvaluateError> evaluate_and_cache(
    const compile::CompiledAsset& asset, const evaluate::Connection* connection,
    const duration::Duration& default_timeout, log::LogStore* log_store,
    const std::optional<std::filesystem::path>& cache_dir, const evaluate::EvalOptions& options) {
  // VREL_TRY returns an evaluate error early, so the cache is written only after a successful
  // evaluation.
  auto result =
      VREL_TRY(evaluate::evaluate_asset(asset, connection, default_timeout, log_store, options));
  write_eval_cache(cache_dir, result);
  return result;
}

void write_eval_cache(const std::optional<std::filesystem::path>& cache_dir,
                      const evaluate::AssetEvalResult& result) {
  if (!cache_dir) return;
  storage::LocalCache cache(*cache_dir);
  auto written = cache.write(result);
  if (!written.ok()) {
    base::log_warn(kLogTarget, "failed to write evaluation to cache",
                   {{"error", written.error().to_string()}});
  }
}

void link_evaluation(log::LogStore* log_store, std::string_view execution_id,
                     const std::optional<std::string>& evaluation_id) {
  if (log_store == nullptr || !evaluation_id) return;
  // Each step of the insert reports through one SqliteResult, so the first failure returns at once
  // and is warned about once below.
  auto run = [&]() -> log::SqliteResult<void> {
    auto statement = VREL_TRY(log_store->connection().prepare(
        "INSERT INTO sync_evaluations (execution_id, evaluation_id)\n"
        "             VALUES (?1, ?2)"));
    VREL_TRY_VOID(statement.bind_text(1, execution_id));
    VREL_TRY_VOID(statement.bind_text(2, *evaluation_id));
    // The write gate is taken only after preparing and binding, and it is held until run() returns
    // and the lambda's scope ends.
    log::WriteGate gate = log_store->connection().lock_writes();
    return statement.run();
  };
  auto done = run();
  if (!done.ok()) {
    base::log_warn(kLogTarget, "failed to link evaluation to execution",
                   {{"error", done.error().to_string()}});
  }
}

}  // namespace vrel::runtime::sync::evaluation
