#include "runtime/serve/reconciler/sync_task.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/uuid.h"
#include "runtime/serve/reconciler/notification.h"
#include "runtime/storage/held_lock.h"
#include "runtime/sync/core.h"

namespace vrel::runtime::serve::reconciler {
namespace {

SyncError stopped_while_waiting(std::string_view asset) {
  return SyncError::make(SyncError::Kind::kIo,
                         "stopped while waiting for the sync lock of '" + std::string(asset) + "'");
}

std::chrono::nanoseconds seconds_saturating(std::uint64_t seconds) {
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (seconds >= static_cast<std::uint64_t>(kMax.count())) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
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
  return ResolvedSync{std::move(*asset), 0};
}

SyncError storage_to_sync_error(const storage::StorageError& error) {
  return SyncError::make(SyncError::Kind::kIo, error.message());
}

SyncOutcome run_sync_task(const SyncTaskInput& input, const TaskContext& context) {
  const base::Clock& clock = context.clock_or_system();
  ResolvedSync resolved = VREL_TRY(resolve_sync_spec(input.asset, input.yaml));
  const kind::SyncSpec& spec = resolved.asset.spec.on_drift[resolved.entry].sync;

  const std::string holder = base::generate_uuid(clock);
  const std::string& lock_ref = input.asset;
  const LockLogPlace place{input.state_dir, &clock};
  const auto ttl = seconds_saturating(input.lock.ttl_seconds);
  const SleepFn& sleep = context.sleep ? context.sleep : SleepFn(sleep_unless_stopped);

  // A sleep between attempts ends on either request: the task's stop or serve's shutdown.
  std::stop_source wake;
  std::stop_callback on_stop(context.stop, [&wake] { wake.request_stop(); });
  std::stop_callback on_shutdown(input.shutdown, [&wake] { wake.request_stop(); });

  std::optional<storage::HeldLock> held;
  std::optional<std::uint32_t> cut_short;
  for (std::uint32_t attempt = 1; attempt <= input.lock.max_attempts && !held; ++attempt) {
    if (context.stop.stop_requested()) return base::Err{stopped_while_waiting(input.asset)};
    auto acquired = input.sync_lock->acquire(lock_ref, ttl, holder);
    if (!acquired.ok()) return base::Err{storage_to_sync_error(acquired.error())};
    if (*acquired) {
      held.emplace(input.sync_lock, lock_ref, holder, ttl, kLogTarget);
      break;
    }
    log_lock_wait(place, lock_ref, input.asset, holder, attempt, input.lock);
    if (attempt < input.lock.max_attempts &&
        !sleep(seconds_saturating(input.lock.retry_interval_seconds), wake.get_token())) {
      if (context.stop.stop_requested()) return base::Err{stopped_while_waiting(input.asset)};
      cut_short = attempt;
      break;
    }
  }

  if (!held) {
    log_lock_exhausted(place, lock_ref, input.asset, holder, input.lock, cut_short);
    // Serve is stopping: it should not wait for a message about a sync it gave up itself.
    if (input.notifier && !cut_short) {
      send_notification(*input.notifier, notify::NotifyEvent::lock_skipped(input.asset, lock_ref),
                        kLogTarget);
    }
    SyncExecutionResult skipped;
    skipped.execution_id = holder;
    skipped.asset_name = input.asset;
    skipped.sync_type = sync::result::SyncType::kSync;
    skipped.success = true;
    return skipped;
  }

  // The lock is renewed while the stages run and released when `held` goes, whatever they gave.
  sync::command::StepOptions options{context.stop, &clock};
  return sync::execute_sync_core(input.asset, spec, std::nullopt, input.default_timeout, options);
}

}  // namespace vrel::runtime::serve::reconciler
