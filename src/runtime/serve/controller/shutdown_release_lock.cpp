#include "runtime/serve/controller/shutdown_release_lock.h"

#include <utility>

namespace vrel::runtime::serve::controller {

ShutdownReleaseLock::ShutdownReleaseLock(std::shared_ptr<storage::SyncLock> store,
                                         std::shared_ptr<const ShutdownDeadline> deadline)
    : store_(std::move(store)),
      deadline_(std::move(deadline)),
      shutdown_(deadline_->shutdown().token()) {}

base::Bound ShutdownReleaseLock::at_shutdown(const base::Bound& bound) const {
  if (!shutdown_.stop_requested()) return bound;
  // Given with the signal, so never none here.
  return bound.by(deadline_->deadline().value_or(base::Clock::MonoTime::min()));
}

storage::StorageResult<bool> ShutdownReleaseLock::do_acquire(std::string_view name,
                                                             std::chrono::nanoseconds ttl,
                                                             std::string_view execution_id,
                                                             const base::Bound& bound) {
  return store_->acquire(name, ttl, execution_id, bound);
}

template <class Call>
auto ShutdownReleaseLock::bounded_release(const base::Bound& bound, const Call& call) {
  if (shutdown_.stop_requested()) return call(at_shutdown(bound));
  {
    // Under way when the signal comes: cut there and made again within the shutdown deadline, so
    // that it ends as soon as the releases that begin at the signal. Made again, it acts only on
    // what it finds then (release_if_held still only on the caller's own record).
    std::stop_source cut;
    std::stop_callback on_signal(shutdown_, [&cut] { cut.request_stop(); });
    std::stop_callback on_stop(bound.stop, [&cut] { cut.request_stop(); });
    auto result = call(base::Bound{cut.get_token(), bound.deadline, bound.clock});
    if (result.ok() || !shutdown_.stop_requested() || bound.stop.stop_requested()) return result;
  }
  return call(at_shutdown(bound));
}

storage::StorageResult<void> ShutdownReleaseLock::do_release(std::string_view name,
                                                             const base::Bound& bound) {
  return bounded_release(bound,
                         [&](const base::Bound& each) { return store_->release(name, each); });
}

storage::StorageResult<bool> ShutdownReleaseLock::do_release_if_held(std::string_view name,
                                                                     std::string_view holder_id,
                                                                     const base::Bound& bound) {
  if (expiring(name, holder_id)) {
    return base::Err{storage::StorageError::io("no thread to release it, left to expire")};
  }
  return bounded_release(bound, [&](const base::Bound& each) {
    return store_->release_if_held(name, holder_id, each);
  });
}

void ShutdownReleaseLock::let_expire(std::string name, std::string holder) {
  std::lock_guard lock(mutex_);
  expiring_.emplace(std::move(name), std::move(holder));
}

bool ShutdownReleaseLock::expiring(std::string_view name, std::string_view holder) {
  std::lock_guard lock(mutex_);
  auto it = expiring_.find(std::pair<std::string, std::string>(name, holder));
  if (it == expiring_.end()) return false;
  expiring_.erase(it);
  return true;
}

storage::StorageResult<bool> ShutdownReleaseLock::do_renew(std::string_view name,
                                                           std::chrono::nanoseconds ttl,
                                                           std::string_view holder_id,
                                                           const base::Bound& bound) {
  return store_->renew(name, ttl, holder_id, bound);
}

}  // namespace vrel::runtime::serve::controller
