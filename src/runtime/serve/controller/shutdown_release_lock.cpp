/*
 * Wraps a SyncLock store so that acquire and renew pass straight through, while both release calls
 * go through the shutdown deadline's through_shutdown. That way a release under way is cut at the
 * run's signal and made again within the deadline. let_expire() marks a name and holder pair whose
 * next release_if_held is refused without a store call, leaving the lock to its time to live. The
 * set of marked pairs is guarded by the mutex.
 */
#include "runtime/serve/controller/shutdown_release_lock.h"

#include <utility>

namespace vrel::runtime::serve::controller {

ShutdownReleaseLock::ShutdownReleaseLock(std::shared_ptr<storage::SyncLock> store,
                                         std::shared_ptr<const ShutdownDeadline> deadline)
    : store_(std::move(store)),
      deadline_(std::move(deadline)),
      shutdown_(deadline_->shutdown().token()) {}

storage::StorageResult<bool> ShutdownReleaseLock::do_acquire(std::string_view name,
                                                             std::chrono::nanoseconds ttl,
                                                             std::string_view execution_id,
                                                             const base::Bound& bound) {
  // Acquire is bounded only by the caller's bound and is never made again at shutdown.
  return store_->acquire(name, ttl, execution_id, bound);
}

storage::StorageResult<void> ShutdownReleaseLock::do_release(std::string_view name,
                                                             const base::Bound& bound) {
  // From the run's signal on, within the shutdown deadline; one under way then is made again
  // within it, acting only on what it finds then.
  return deadline_->through_shutdown(
      shutdown_, bound, [&](const base::Bound& each) { return store_->release(name, each); });
}

storage::StorageResult<bool> ShutdownReleaseLock::do_release_if_held(std::string_view name,
                                                                     std::string_view holder_id,
                                                                     const base::Bound& bound) {
  // A pair marked by let_expire is taken out of the set here, so a second release_if_held of the
  // same pair reaches the store.
  if (expiring(name, holder_id)) {
    return base::Err{storage::StorageError::io("no thread to release it, left to expire")};
  }
  // As a release: made again at the signal, still only on the caller's own record.
  return deadline_->through_shutdown(shutdown_, bound, [&](const base::Bound& each) {
    return store_->release_if_held(name, holder_id, each);
  });
}

void ShutdownReleaseLock::let_expire(std::string name, std::string holder) {
  std::lock_guard lock(mutex_);
  expiring_.emplace(std::move(name), std::move(holder));
}

bool ShutdownReleaseLock::expiring(std::string_view name, std::string_view holder) {
  std::lock_guard lock(mutex_);
  // Both name and holder must match, so marking one holder leaves the same lock of another holder
  // unaffected.
  auto it = expiring_.find(std::pair<std::string, std::string>(name, holder));
  if (it == expiring_.end()) return false;
  expiring_.erase(it);
  return true;
}

storage::StorageResult<bool> ShutdownReleaseLock::do_renew(std::string_view name,
                                                           std::chrono::nanoseconds ttl,
                                                           std::string_view holder_id,
                                                           const base::Bound& bound) {
  // Renew passes through with the caller's bound, like acquire.
  return store_->renew(name, ttl, holder_id, bound);
}

}  // namespace vrel::runtime::serve::controller
