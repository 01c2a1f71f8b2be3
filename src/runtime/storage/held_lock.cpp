#include "runtime/storage/held_lock.h"

#include <utility>

#include "base/file.h"
#include "base/log.h"

namespace vrel::runtime::storage {

HeldLock::HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
                   std::chrono::nanoseconds ttl, std::string_view log_target,
                   std::optional<base::process::BootTime> requested_at, LockRenewer* renewer)
    : lock_(std::move(lock)),
      name_(std::move(name)),
      holder_(std::move(holder)),
      log_target_(log_target),
      // A TTL of centuries reaches past the clock's range: such a lease never runs out.
      lease_(std::make_shared<base::process::Lease>(
          later_by(requested_at.value_or(base::process::BootClock::now()),
                   std::chrono::floor<std::chrono::seconds>(ttl)))),
      renewer_(renewer ? renewer : &LockRenewer::process_wide()) {
  auto added = renewer_->add({lock_, name_, holder_, ttl, log_target_, lease_});
  if (added.ok()) {
    renewal_ = *added;
  } else {
    base::log_warn(log_target_, "failed to renew sync lock",
                   {{"asset_name", name_}, {"error", base::os_error_text(added.error())}});
  }
}

HeldLock::~HeldLock() {
  // No renewal may rewrite the record after the release has deleted it.
  if (renewal_) renewer_->remove(*renewal_);
  auto released = lock_->release_if_held(name_, holder_);
  if (!released.ok()) {
    base::log_warn(log_target_, "failed to release sync lock",
                   {{"asset_name", name_}, {"error", released.error().to_string()}});
  } else if (!*released) {
    base::log_warn(log_target_, "sync lock was taken over by another holder, left in place",
                   {{"asset_name", name_}});
  }
}

StorageResult<std::unique_ptr<HeldLock>> acquire_held_lock(std::shared_ptr<SyncLock> lock,
                                                           std::string name, std::string holder,
                                                           std::chrono::nanoseconds ttl,
                                                           std::string_view log_target,
                                                           const CallBound& bound) {
  const auto requested_at = base::process::BootClock::now();
  if (!VREL_TRY(lock->acquire(name, ttl, holder, bound))) return std::unique_ptr<HeldLock>();
  return std::make_unique<HeldLock>(std::move(lock), std::move(name), std::move(holder), ttl,
                                    log_target, requested_at);
}

}  // namespace vrel::runtime::storage
