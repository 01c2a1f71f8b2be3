// The lock rows of serve's sync tasks: every attempt that finds the asset's sync lock held, and
// the skip after the last one, as sync_logs rows of serve's own log database, written through
// the run's shared log store. Blocks until the row is committed; any thread but a turn's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "runtime/config/defaults.h"
#include "runtime/log/shared_log_store.h"

namespace vrel::runtime::serve::reconciler {

struct LockSettings {
  std::uint64_t ttl_seconds = config::kDefaultLockTtlSeconds;
  std::uint64_t retry_interval_seconds = config::kDefaultLockRetryIntervalSeconds;
  std::uint32_t max_attempts = config::kDefaultLockRetryMaxAttempts;
};

// Where lock rows go and how their times are read.
struct LockLogPlace {
  // The run's log store (`<state>/logs.db`); none: no row is written, the events still are.
  log::SharedLogStore* store = nullptr;
  const base::Clock* clock = nullptr;  // system_clock() when null
};

// The info event "lock held, waiting" and a "waiting" row for `attempt`.
void log_lock_wait(const LockLogPlace& place, std::string_view lock_ref, std::string_view asset,
                   std::string_view holder, std::uint32_t attempt, const LockSettings& settings);

// The warning "skipping sync, lock unavailable" and a "skipped" row numbered max_attempts. With
// `attempts_made`, serve's shutdown ended the sync before its steps (waiting for its lock, its
// permit or a thread, or holding a lock it gave back): the warning "skipping sync, shutting down"
// and a "skipped" row numbered `attempts_made` (the warning alone tells the two apart). The row
// takes the place of the last waiting row, which has the same key, so the skip is never lost behind
// a failed insert.
void log_lock_exhausted(const LockLogPlace& place, std::string_view lock_ref,
                        std::string_view asset, std::string_view holder,
                        const LockSettings& settings,
                        std::optional<std::uint32_t> attempts_made = std::nullopt);

}  // namespace vrel::runtime::serve::reconciler
