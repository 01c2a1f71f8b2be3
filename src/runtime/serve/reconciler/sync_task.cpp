#include "runtime/serve/reconciler/sync_task.h"

#include <chrono>
#include <optional>
#include <utility>

namespace vrel::runtime::serve::reconciler {
namespace {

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
  return ResolvedSync{std::move(*asset), 0};
}

SyncError storage_to_sync_error(const storage::StorageError& error) {
  return SyncError::make(SyncError::Kind::kIo, error.to_string());
}

SyncError stopped_while_waiting(std::string_view asset) {
  return SyncError::make(SyncError::Kind::kIo,
                         "stopped while waiting for the sync lock of '" + std::string(asset) + "'");
}

LockAttempt attempt_sync_lock(const SyncTaskInput& input, std::string_view holder,
                              std::uint32_t attempt, const TaskContext& context) {
  if (auto resolved = resolve_sync_spec(input.asset, input.yaml); !resolved.ok()) {
    return {nullptr, std::move(resolved).error()};
  }
  if (context.stop.stop_requested()) return {nullptr, stopped_while_waiting(input.asset)};
  const std::string& lock_ref = input.asset;
  const auto ttl = seconds_saturating(input.lock.ttl_seconds);
  // The lease runs from before the request: the lock may be ours from the moment it lands.
  const auto requested_at = base::process::BootClock::now();
  auto acquired = input.sync_lock->acquire(lock_ref, ttl, holder);
  if (!acquired.ok()) return {nullptr, storage_to_sync_error(acquired.error())};
  if (*acquired) {
    return {std::make_shared<storage::HeldLock>(input.sync_lock, lock_ref, std::string(holder), ttl,
                                                kLogTarget, requested_at),
            std::nullopt};
  }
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
  skipped.success = true;
  return skipped;
}

sync::SyncRunRecord run_sync_steps(const SyncTaskInput& input, const TaskContext& context) {
  auto resolved = resolve_sync_spec(input.asset, input.yaml);
  if (!resolved.ok()) {
    sync::SyncRunRecord unresolved;
    unresolved.result.asset_name = input.asset;
    unresolved.result.success = false;
    unresolved.error = std::move(resolved).error();
    return unresolved;
  }
  const kind::SyncSpec& spec = resolved->asset.spec.on_drift[resolved->entry].sync;
  sync::command::StepOptions options{context.stop, &context.clock_or_system(), context.lease};
  return sync::run_sync_stages(input.asset, spec, std::nullopt, input.default_timeout, options);
}

}  // namespace vrel::runtime::serve::reconciler
