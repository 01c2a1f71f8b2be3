#include "runtime/storage/held_lock.h"

#include <chrono>
#include <utility>

#include "base/bound.h"
#include "base/file.h"
#include "base/log.h"

namespace vrel::runtime::storage {
namespace {

// One release of `holder`'s own record that gives up kInterruptedReleaseLimit from now, whatever
// stop the caller had: it runs after that stop.
StorageResult<bool> release_briefly(SyncLock& lock, std::string_view name,
                                    std::string_view holder) {
  return lock.release_if_held(name, holder, base::Bound{}.within(kInterruptedReleaseLimit));
}

}  // namespace

HeldLock::HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
                   std::chrono::nanoseconds ttl, std::string_view log_target,
                   std::optional<base::process::BootTime> requested_at, LockRenewer* renewer,
                   std::stop_token interrupt)
    : lock_(std::move(lock)),
      name_(std::move(name)),
      holder_(std::move(holder)),
      log_target_(log_target),
      // A TTL of centuries reaches past the clock's range: such a lease never runs out.
      lease_(std::make_shared<base::process::Lease>(
          later_by(requested_at.value_or(base::process::BootClock::now()),
                   std::chrono::floor<std::chrono::seconds>(ttl)))),
      renewer_(renewer ? renewer : &LockRenewer::process_wide()),
      interrupt_(std::move(interrupt)) {
  auto added = renewer_->add({lock_, name_, holder_, ttl, log_target_, lease_});
  if (added.ok()) {
    renewal_ = *added;
  } else {
    base::log_warn(
        log_target_, "failed to renew sync lock",
        {base::found_field("asset_name", name_), {"error", base::os_error_text(added.error())}});
  }
}

HeldLock::~HeldLock() {
  // No renewal may rewrite the record after the release has deleted it.
  if (renewal_) renewer_->remove(*renewal_);
  // The caller's interrupt ends a release that waits on a silent store; the record is then given
  // one short attempt more, so a store that answers still gets its lock back at once. A release
  // that failed otherwise is told as it failed, whenever the interrupt came.
  std::optional<StorageResult<bool>> released;
  if (!interrupt_.stop_requested()) {
    released = lock_->release_if_held(name_, holder_, {interrupt_, std::nullopt});
  }
  if (!released || failed_by_stop(*released)) {
    released = release_briefly(*lock_, name_, holder_);
  }
  if (!released->ok()) {
    base::log_warn(
        log_target_, "failed to release sync lock",
        {base::found_field("asset_name", name_), {"error", released->error().to_string()}});
  } else if (!**released) {
    base::log_warn(log_target_, "sync lock was taken over by another holder, left in place",
                   {base::found_field("asset_name", name_)});
  }
}

StorageResult<std::unique_ptr<HeldLock>> acquire_held_lock(std::shared_ptr<SyncLock> lock,
                                                           std::string name, std::string holder,
                                                           std::chrono::nanoseconds ttl,
                                                           std::string_view log_target,
                                                           const base::Bound& bound,
                                                           std::stop_token interrupt) {
  const auto requested_at = base::process::BootClock::now();
  auto acquired = lock->acquire(name, ttl, holder, bound);
  if (!acquired.ok() || (!*acquired && bound.passed())) {
    // Whether the lock is ours is unknown; a failed release changes nothing the caller is told.
    (void)release_briefly(*lock, name, holder);
    if (!acquired.ok()) return base::Err{std::move(acquired).error()};
  }
  if (!*acquired) return std::unique_ptr<HeldLock>();
  return std::make_unique<HeldLock>(std::move(lock), std::move(name), std::move(holder), ttl,
                                    log_target, requested_at, nullptr, std::move(interrupt));
}

}  // namespace vrel::runtime::storage
