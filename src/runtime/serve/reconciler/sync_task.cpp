/*
 * Runs the steps of a serve sync task around the asset's sync lock, which is keyed by the asset
 * name. Each attempt re-reads the compiled spec and tries the lock, and either the task's stop or
 * serve's shutdown can cut it short. A lock held elsewhere leads to a waiting row, and a skip
 * leads to skip_sync's successful result. run_sync_steps runs the sync stages of the first
 * on_drift entry.
 */
#include "runtime/serve/reconciler/sync_task.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace vrel::runtime::serve::reconciler {
namespace {

// The lock ttl comes in seconds but is passed as nanoseconds; any count at or above what
// nanoseconds can hold, about 292 years, becomes nanoseconds::max() instead of overflowing.
std::chrono::nanoseconds seconds_saturating(std::uint64_t seconds) {
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (seconds >= static_cast<std::uint64_t>(kMax.count())) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

LockLogPlace place_of(const SyncTaskInput& input, const base::Clock& clock) {
  return {input.log_store.get(), &clock};
}

}  // namespace

base::Result<ResolvedSync, SyncError> resolve_sync_spec(std::string_view asset_name,
                                                        std::string_view yaml) {
  auto asset = compile::read_compiled_asset(yaml);
  if (!asset.ok()) {
    return base::Err{
        SyncError::make(SyncError::Kind::kParseCompiledAsset, asset.error().to_string())};
  }
  if (asset->spec.on_drift.empty()) {
    return base::Err{SyncError::spec_not_defined(std::string(asset_name))};
  }
  // Always the first on_drift entry; the check above guarantees there is one.
  return ResolvedSync{std::move(*asset), 0};
}

SyncError storage_to_sync_error(const storage::StorageError& error) {
  return SyncError::make(SyncError::Kind::kIo, error.to_string());
}

SyncError stopped_while_waiting(std::string_view asset) {
  return SyncError::make(SyncError::Kind::kIo, "stopped while waiting for the sync lock of " +
                                                   base::quote_found(asset, base::Marks::kSingle));
}

LockAttempt attempt_sync_lock(const SyncTaskInput& input, std::string_view holder,
                              std::uint32_t attempt, const TaskContext& context) {
  // The YAML is parsed again on every attempt, so a spec error fails the attempt before the lock
  // is touched.
  if (auto resolved = resolve_sync_spec(input.asset, input.yaml); !resolved.ok()) {
    return {nullptr, std::move(resolved).error()};
  }
  if (context.stop.stop_requested()) return {nullptr, stopped_while_waiting(input.asset)};
  const std::string& lock_ref = input.asset;
  // The attempt gives up at once when the task is abandoned or serve begins to shut down, so an
  // attempt that waits on a stalled store or a busy lock file never holds up a shutdown.
  std::stop_source give_up;
  // Each callback fires at once if its token is already stopped, and both are unregistered when
  // the function returns.
  const std::stop_callback on_stop(context.stop, [&give_up] { give_up.request_stop(); });
  const std::stop_callback on_shutdown(context.shutdown, [&give_up] { give_up.request_stop(); });
  auto acquired = storage::acquire_held_lock(input.sync_lock, lock_ref, std::string(holder),
                                             seconds_saturating(input.lock.ttl_seconds), kLogTarget,
                                             {give_up.get_token(), std::nullopt});
  // Truthy only when this holder won the lock; a false value means another holder has it.
  if (acquired.ok() && *acquired) return {std::move(*acquired), std::nullopt};
  // A store that failed otherwise than by the stop fails the attempt as it failed, whenever the
  // stop came.
  if (!acquired.ok() && !acquired.error().by_stop()) {
    return {nullptr, storage_to_sync_error(acquired.error())};
  }
  // Cut short: abandoned, or not counted as an attempt once serve is shutting down (whether
  // another holder has the lock is then unknown).
  if (context.stop.stop_requested()) return {nullptr, stopped_while_waiting(input.asset)};
  if (context.shutdown.stop_requested()) return {nullptr, std::nullopt, false};
  // A stop-caused failure with neither token stopped is still reported as a storage error.
  if (!acquired.ok()) return {nullptr, storage_to_sync_error(acquired.error())};
  // Reached only when the store answered and the lock was held elsewhere; the empty result carries
  // neither a lock nor an error.
  log_lock_wait(place_of(input, context.clock_or_system()), lock_ref, input.asset, holder, attempt,
                input.lock);
  return {};
}

SyncExecutionResult skip_sync(const SyncTaskInput& input, std::string_view holder,
                              std::optional<std::uint32_t> cut_short, const base::Clock& clock) {
  log_lock_exhausted(place_of(input, clock), input.asset, input.asset, holder, input.lock,
                     cut_short);
  SyncExecutionResult skipped;
  skipped.execution_id = std::string(holder);
  skipped.asset_name = input.asset;
  skipped.sync_type = sync::result::SyncType::kSync;
  // A skip is reported as a successful sync whose execution id is the holder.
  skipped.success = true;
  return skipped;
}

sync::SyncRunRecord run_sync_steps(const SyncTaskInput& input, const TaskContext& context) {
  auto resolved = resolve_sync_spec(input.asset, input.yaml);
  // A spec that no longer resolves gives a failed record, and no stage runs.
  if (!resolved.ok()) {
    sync::SyncRunRecord unresolved;
    unresolved.result.asset_name = input.asset;
    unresolved.result.success = false;
    unresolved.error = std::move(resolved).error();
    return unresolved;
  }
  const kind::SyncSpec& spec = resolved->asset.spec.on_drift[resolved->entry].sync;
  sync::command::StepOptions options{context.stop, &context.clock_or_system(), context.lease};
  options.start_gate = context.steps_gate;
  return sync::run_sync_stages(input.asset, spec, std::nullopt, input.default_timeout, options);
}

}  // namespace vrel::runtime::serve::reconciler
