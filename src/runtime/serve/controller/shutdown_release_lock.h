// ShutdownReleaseLock: the sync lock back-end as serve's sync tasks see it. Once serve's
// shutdown signal has been given, each release of a lock (a sync drained or skipped at the
// signal giving its lock back) gives up at the controller's shutdown deadline (ShutdownDeadline),
// whatever the store's own request limits, so a store that does not answer holds up the end of
// serve until then and no longer; the lock is then left to expire after its TTL, and HeldLock's
// warning "failed to release sync lock" names the asset. A release already under way at the
// signal is cut there and made again within that deadline. Releases run on the threads of their
// own sync tasks (the run's sync pool, bounded), side by side with each other and with the
// controller's readiness save, which shares the deadline. Every other call, and every release
// until the signal, goes to the store unchanged. Thread-safe, as the store it wraps.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/serve/controller/shutdown_deadline.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

class ShutdownReleaseLock final : public storage::SyncLock {
 public:
  // `deadline` is the controller's; its signal is the run's.
  ShutdownReleaseLock(std::shared_ptr<storage::SyncLock> store,
                      std::shared_ptr<const ShutdownDeadline> deadline);

  // The next release of `name` under `holder` fails at once, without a call to the store, and
  // leaves the lock to expire: for a lock that must be let go on a thread that may not wait for
  // the store (a controller's turn), when no other thread could be had.
  void let_expire(std::string name, std::string holder);

 private:
  storage::StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                          std::string_view execution_id,
                                          const base::Bound& bound) override;
  storage::StorageResult<void> do_release(std::string_view name, const base::Bound& bound) override;
  storage::StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder_id,
                                                  const base::Bound& bound) override;
  storage::StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                        std::string_view holder_id,
                                        const base::Bound& bound) override;

  // Whether `name` under `holder` was given to let_expire, forgetting it.
  bool expiring(std::string_view name, std::string_view holder);

  std::shared_ptr<storage::SyncLock> store_;
  std::shared_ptr<const ShutdownDeadline> deadline_;
  std::stop_token shutdown_;
  std::mutex mutex_;
  // Name and holder of each lock given to let_expire and not yet released; one entry per sync
  // that could get no thread, so as bounded as the syncs of the run.
  std::set<std::pair<std::string, std::string>, std::less<>> expiring_;
};

}  // namespace vrel::runtime::serve::controller
