/*
 * Runs one asset's sync end to end, together with the checks around it. run_sync_workflow takes
 * the Sync spec from the first onDrift entry and applies the dbt Cloud guard. It then reads a row
 * count, runs the stages, records the run and links it, and re-evaluates the asset after a full
 * run. Finally it reads the count again and writes the inspection. Errors in the setup, the stage
 * run or the log write return early; a failed re-evaluation only logs a warning.
 */
#include "runtime/sync/workflow.h"

#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/time_text/time_text.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/kind/origin/dbt/cloud/api.h"
#include "runtime/sync/evaluation/evaluation.h"
#include "runtime/sync/inspection.h"
#include "runtime/sync/log_target.h"

namespace vrel::runtime::sync {
namespace {

// Wraps a message as a DbtCloud-kind error for the guard below.
SyncError dbt_cloud_error(std::string text) {
  return SyncError::make(SyncError::Kind::kDbtCloud, std::move(text));
}

}  // namespace

base::Result<kind::SyncSpec, SyncError> resolve_sync_spec(const compile::CompiledAsset& asset) {
  // Only the first entry is used; its spec is returned by copy.
  if (asset.spec.on_drift.empty()) return base::Err{SyncError::spec_not_defined(asset.name())};
  return asset.spec.on_drift.front().sync;
}

base::Result<void, SyncError> preflight_check_dbt_cloud(const compile::CompiledAsset& asset,
                                                        bool force) {
  // force skips the guard entirely, and an asset with no job id list needs nothing.
  if (force || !asset.spec.dbt_cloud_job_ids) return {};
  const auto* dbt = asset.connection
                        ? std::get_if<kind::ResolvedConnection::Dbt>(&asset.connection->value)
                        : nullptr;
  // A job id list, even an empty one, needs a dbt connection with a credentials file; the empty
  // list passes only after this check.
  if (dbt == nullptr || !dbt->dbt_cloud_credentials_file) {
    return base::Err{dbt_cloud_error(
        fmt::format("asset {} has dbt_cloud_job_ids but no dbt Cloud credentials in connection",
                    base::quote_found(asset.name(), base::Marks::kSingle)))};
  }
  // With no ids there is nothing to ask, so no request is made.
  if (asset.spec.dbt_cloud_job_ids->empty()) return {};
  auto checked = kind::origin::dbt::cloud::preflight_check(
      asset.name(), *dbt->dbt_cloud_credentials_file, *asset.spec.dbt_cloud_job_ids);
  // The client's error text becomes the DbtCloud message.
  if (!checked.ok()) return base::Err{dbt_cloud_error(checked.error().to_string())};
  return {};
}

void re_evaluate_and_link(const duration::Duration& default_timeout,
                          const compile::CompiledAsset& asset, std::string_view execution_id,
                          log::LogStore* log_store,
                          const std::optional<std::filesystem::path>& cache_dir,
                          const evaluate::EvalOptions& options) {
  // Checked before connecting, so a stop already requested costs no connection.
  if (options.stop.stop_requested()) return;
  std::unique_ptr<kind::connection::Connection> connection;
  // An asset without a connection is evaluated with a null connection pointer.
  if (asset.connection) {
    auto made = kind::connection::connect(*asset.connection, default_timeout);
    if (!made.ok()) {
      base::log_warn(kLogTarget, "post-sync re-evaluation failed: connection error",
                     {{"error", "connection error: " + made.error().to_string()}});
      return;
    }
    // The connection lives until this function returns, which covers the evaluation.
    connection = std::move(*made);
  }
  auto evaluated = evaluation::evaluate_and_cache(asset, connection.get(), default_timeout,
                                                  log_store, cache_dir, options);
  if (!evaluated.ok()) {
    // Ended by the stop, it is no failure of the evaluation: the call it belongs to is being
    // interrupted. One that failed otherwise is told of, whenever the stop came.
    if (evaluated.error().kind == evaluate::EvaluateError::Kind::kStopped) return;
    base::log_warn(kLogTarget, "post-sync re-evaluation failed",
                   {{"error", SyncError::evaluate(evaluated.error().to_string()).to_string()}});
    return;
  }
  // Reached only after a successful evaluation, linking the new evaluation's id.
  evaluation::link_evaluation(log_store, execution_id, evaluated->evaluation_id);
}

base::Result<SyncExecutionResult, SyncError> run_sync_workflow(
    const duration::Duration& default_timeout, const compile::CompiledAsset& asset,
    const std::optional<std::vector<Stage>>& requested,
    const std::optional<std::string>& evaluation_id, log::LogStore* log_store,
    const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& inspection_dir, bool force,
    const command::StepOptions& options, const evaluate::EvalOptions& evaluation) {
  // The spec and the guard are settled before the inspection connection is made or any stage runs.
  const kind::SyncSpec spec = VREL_TRY(resolve_sync_spec(asset));
  VREL_TRY_VOID(preflight_check_dbt_cloud(asset, force));

  const std::string table = inspection_table_name(asset);
  std::optional<BqInspectConn> inspect = connect_for_inspection(asset, default_timeout);
  // A missing inspection connection becomes a null handle, passed to both row count reads.
  BqInspectConn* handle = inspect ? &*inspect : nullptr;
  // Read before the stages so that the inspection can hold both the before and after counts.
  const RowCountBefore before = fetch_row_count_before(handle, table);

  SyncExecutionResult run =
      VREL_TRY(execute_sync_core(asset.name(), spec, requested, default_timeout, options));

  // Without a log store nothing is written and the workflow carries on.
  if (log_store != nullptr) {
    auto written = log_store->write_sync_log(run);
    if (!written.ok()) {
      return base::Err{SyncError::make(SyncError::Kind::kLog, written.error().to_string())};
    }
  }
  // Links the run to the evaluation that led to it; both evaluation_id and log_store are passed
  // through as they are, unset or null included.
  evaluation::link_evaluation(log_store, run.execution_id, evaluation_id);
  // Only a run of every stage (no requested list) is re-evaluated, and its failures never fail the
  // workflow.
  if (!requested)
    re_evaluate_and_link(default_timeout, asset, run.execution_id, log_store, cache_dir,
                         evaluation);

  const std::optional<nlohmann::json> after = fetch_row_count_after(handle, table);
  // The inspection timestamp comes from options.clock when it is set, else from the system clock.
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  write_inspection(inspection_dir, asset.name(), run.execution_id,
                   base::time_text::format_rfc3339(clock.now()), before.object_type, table,
                   before.count, after);
  return run;
}

}  // namespace vrel::runtime::sync
