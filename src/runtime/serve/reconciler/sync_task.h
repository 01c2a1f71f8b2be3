// The body of a serve sync task: the asset's sync resolved from its compiled YAML, its sync lock
// taken with retries at a fixed interval (each held attempt a lock row), every stage run, the
// lock released. A lock that stays held skips the sync. Blocks the calling thread (the task's
// own); owns its inputs, shares the lock back-end and the notifier.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/notify/notifier.h"
#include "runtime/serve/reconciler/lock_log.h"
#include "runtime/serve/reconciler/task_context.h"
#include "runtime/storage/interfaces.h"
#include "runtime/storage/storage_error.h"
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
  // None: no LockSkipped notification.
  std::shared_ptr<notify::Notifier> notifier;
  // Serve's state directory, whose logs.db receives the lock rows.
  std::filesystem::path state_dir;
  // Requested when serve begins to shut down. A sleep between lock attempts then ends and the
  // sync is skipped, so that a stop never waits out the retry intervals; running steps go on.
  std::stop_token shutdown = {};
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

// Up to lock.max_attempts acquires under one holder id, a sleep of the retry interval between
// two of them (none after the last). Acquired: every stage runs (a fresh execution id), then
// the lock is released while it still names the holder. Never acquired: the skip is logged,
// notified (waited for) and returned as a successful result without stages whose executionId is
// the holder id; so is a shutdown during a sleep between attempts, which skips without the
// notification. A stop request kills a running step and ends a sleep between attempts with an
// error.
SyncOutcome run_sync_task(const SyncTaskInput& input, const TaskContext& context);

}  // namespace vrel::runtime::serve::reconciler
