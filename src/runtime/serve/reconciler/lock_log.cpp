/*
 * Turns sync-lock contention into log events and sync_logs rows. log_lock_wait records each
 * attempt that found the lock held, and log_lock_exhausted records the final skip. Both go through
 * write_lock_row, which writes a row only when a store is given.
 */
#include "runtime/serve/reconciler/lock_log.h"

#include <string>

#include "base/log.h"
#include "base/time_text/time_text.h"
#include "runtime/serve/reconciler/task_context.h"

namespace vrel::runtime::serve::reconciler {
namespace {

std::string now_text(const LockLogPlace& place) {
  const base::Clock& clock = place.clock != nullptr ? *place.clock : base::system_clock();
  return base::time_text::format_rfc3339(clock.now());
}

void write_lock_row(const LockLogPlace& place, std::string_view holder, std::string_view asset,
                    std::uint32_t attempt, std::string_view status, std::string_view time,
                    log::LogStore::LockRowConflict conflict) {
  if (place.store == nullptr) return;
  auto written = place.store->write_sync_lock_log({holder, asset, attempt, status, time, conflict});
  // A failed row write is only warned about and never reported to the caller.
  if (!written.ok()) {
    base::log_warn(kLogTarget, "failed to write lock skip log",
                   {{"error", written.error().to_string()}});
  }
}

}  // namespace

void log_lock_wait(const LockLogPlace& place, std::string_view lock_ref, std::string_view asset,
                   std::string_view holder, std::uint32_t attempt, const LockSettings& settings) {
  // The time is read before the event is logged, so the row carries the moment the attempt was
  // seen held.
  const std::string time = now_text(place);
  base::log_info(kLogTarget, "lock held, waiting",
                 {base::found_field("sync_ref", lock_ref),
                  base::found_field("asset", asset),
                  {"attempt", std::to_string(attempt)},
                  {"max_attempts", std::to_string(settings.max_attempts)}});
  // Unlike the skip row, a waiting row does not use kReplace, so it never overwrites a row already
  // stored under its key.
  write_lock_row(place, holder, asset, attempt, "waiting", time,
                 log::LogStore::LockRowConflict::kFail);
}

void log_lock_exhausted(const LockLogPlace& place, std::string_view lock_ref,
                        std::string_view asset, std::string_view holder,
                        const LockSettings& settings, std::optional<std::uint32_t> attempts_made) {
  // Example: with max_attempts 5 and no attempts_made the row is numbered 5, while a shutdown
  // after 2 attempts gives 2.
  const std::uint32_t attempts = attempts_made.value_or(settings.max_attempts);
  // Only a shutdown passes attempts_made, so its presence alone selects the warning text.
  const bool shutting_down = attempts_made.has_value();
  base::log_warn(kLogTarget,
                 shutting_down ? "skipping sync, shutting down" : "skipping sync, lock unavailable",
                 {base::found_field("asset", asset),
                  base::found_field("sync_ref", lock_ref),
                  {"attempts", std::to_string(attempts)}});
  // One status for every skip: exports and users' queries read the column; the warning says why.
  write_lock_row(place, holder, asset, attempts, "skipped", now_text(place),
                 log::LogStore::LockRowConflict::kReplace);
}

}  // namespace vrel::runtime::serve::reconciler
