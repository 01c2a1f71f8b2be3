// The lock rows of serve's sync tasks: every attempt that finds the asset's sync lock held, and
// the skip after the last one, as sync_logs rows of serve's own log database, each written
// through a connection of its own. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "runtime/log/log_store.h"

namespace vrel::runtime::serve::reconciler {

struct LockSettings {
  std::uint64_t ttl_seconds = 3600;
  std::uint64_t retry_interval_seconds = 900;
  std::uint32_t max_attempts = 3;
};

// Where lock rows go and how their times are read.
struct LockLogPlace {
  // `<state_dir>/logs.db`, with the stage output directory `<state_dir>/logs`.
  std::filesystem::path state_dir;
  const base::Clock* clock = nullptr;  // system_clock() when null
};

// The info event "lock held, waiting" and a "waiting" row for `attempt`.
void log_lock_wait(const LockLogPlace& place, std::string_view lock_ref, std::string_view asset,
                   std::string_view holder, std::uint32_t attempt, const LockSettings& settings);

// The warning "skipping sync, lock unavailable" and a "skipped" row numbered max_attempts, or
// `attempts_made` when the attempts ended early (serve shutting down). That row takes the place
// of the last waiting row, which has the same key, so the skip is never lost behind a failed
// insert.
void log_lock_exhausted(const LockLogPlace& place, std::string_view lock_ref,
                        std::string_view asset, std::string_view holder,
                        const LockSettings& settings,
                        std::optional<std::uint32_t> attempts_made = std::nullopt);

// One lock row through a log store opened for it alone. Failures are warnings.
void write_lock_log(
    const std::filesystem::path& state_dir, std::string_view holder, std::string_view asset,
    std::uint32_t attempt, std::string_view status, std::string_view time,
    log::LogStore::LockRowConflict conflict = log::LogStore::LockRowConflict::kFail);

}  // namespace vrel::runtime::serve::reconciler
