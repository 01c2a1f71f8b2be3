// The phases of a serve sync, each a blocking call for a thread of the run's sync pool: one
// attempt at the asset's sync lock (a held lock is a lock row), the skip (once the attempts are
// spent, or when serve's shutdown ends a sync whose steps have not started: one waiting for its
// lock, a permit or a thread, or holding a lock it gives back), and the stages under the lock. The
// waits between them (the retry interval, the connection permit) belong to the caller and hold no
// thread. Inputs are owned by the caller; the lock back-end and the log store are shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/log/shared_log_store.h"
#include "runtime/serve/reconciler/lock_log.h"
#include "runtime/serve/reconciler/task_context.h"
#include "runtime/storage/held_lock.h"
#include "runtime/storage/interfaces.h"
#include "runtime/storage/storage_error.h"
#include "runtime/sync/core.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::serve::reconciler {

using sync::error::SyncError;
using sync::result::SyncExecutionResult;
using SyncOutcome = base::Result<SyncExecutionResult, SyncError>;

struct SyncTaskInput {
  std::string asset;
  // The compiled asset's YAML text.
  std::string yaml;
  duration::Duration default_timeout;
  std::shared_ptr<storage::SyncLock> sync_lock;
  LockSettings lock;
  // The run's log store, which receives the lock rows; none: no lock row is written.
  std::shared_ptr<log::SharedLogStore> log_store;
};

// The compiled asset and the position of the onDrift entry whose sync runs (always the first).
struct ResolvedSync {
  compile::CompiledAsset asset;
  std::size_t entry = 0;
};

// ParseCompiledAsset for an unreadable YAML, SpecNotDefined for an asset without onDrift.
base::Result<ResolvedSync, SyncError> resolve_sync_spec(std::string_view asset_name,
                                                        std::string_view yaml);

// SyncError::Io carrying the storage error's display text.
SyncError storage_to_sync_error(const storage::StorageError& error);

// "stopped while waiting for the sync lock of '<asset>'".
SyncError stopped_while_waiting(std::string_view asset);

// The outcome of one attempt: the lock (renewed until the pointer's last copy goes, then released
// while it still names the holder), an error, or neither when another holder has it.
struct LockAttempt {
  std::shared_ptr<storage::HeldLock> held;
  std::optional<SyncError> error;
  // False when the attempt was not made at all, or was cut short, because serve began to shut
  // down.
  bool made = true;
};

// Attempt number `attempt` (from 1) at the asset's lock under `holder`, with the TTL of the
// settings. An unreadable asset or one without onDrift fails before the lock is tried. A lock
// held elsewhere logs "lock held, waiting" and writes its "waiting" row. The attempt ends as soon
// as the context's stop or shutdown is requested: a stop fails it with stopped_while_waiting (also
// one requested before it began), a shutdown leaves it not made; a store that failed otherwise
// than by them fails it with the store's error all the same.
LockAttempt attempt_sync_lock(const SyncTaskInput& input, std::string_view holder,
                              std::uint32_t attempt, const TaskContext& context);

// A sync that ends without its steps: one that never got its lock, with the warning "skipping
// sync, lock unavailable" and the "skipped" row in the place of the last waiting row, numbered
// max_attempts; or, given `cut_short` (the attempts made), one that serve's shutdown ended before
// its steps began, whether or not it had its lock by then, with the warning "skipping sync,
// shutting down" and its "skipped" row (see log_lock_exhausted). The result is a success without
// stages whose executionId is the holder id.
SyncExecutionResult skip_sync(const SyncTaskInput& input, std::string_view holder,
                              std::optional<std::uint32_t> cut_short, const base::Clock& clock);

// Every stage of the asset's sync under a fresh execution id, the caller holding the lock whose
// lease the context carries. A stop request, or the lease running out, kills a running step with
// its process group; a lost lease fails the sync. The record keeps the stages of a sync that
// failed (the killed step's among them), so that its rows are written like any other run's; its
// error is the sync's outcome. The first step is spawned through the context's steps gate: once
// that is closed, nothing runs and the record says not_started.
sync::SyncRunRecord run_sync_steps(const SyncTaskInput& input, const TaskContext& context);

}  // namespace vrel::runtime::serve::reconciler
