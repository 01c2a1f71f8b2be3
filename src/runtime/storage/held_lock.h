// HeldLock: a sync lock from a successful acquire until the end of a scope, renewed meanwhile and
// released on every exit path, with the Lease its holder's steps run under. Owned by one thread
// at a time (it may be handed between threads, e.g. inside a std::unique_ptr); the back-end and
// the lease are shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/process/lease.h"
#include "runtime/storage/interfaces.h"
#include "runtime/storage/lock_renewal.h"

namespace vrel::runtime::storage {

// How long a release may take once its caller was interrupted, and the release that follows an
// acquire that failed or was cut short: a few seconds, plenty for a store that answers at all,
// well below a bucket's 30 s request limit.
inline constexpr std::chrono::seconds kInterruptedReleaseLimit{5};

class HeldLock {
 public:
  // `ttl` is the one the lock was acquired with; the renewer (the process-wide one unless given)
  // renews it with that TTL for as long as the guard lives, so work that outlasts the TTL keeps
  // the lock. `log_target` names the caller's module in the warnings; it must outlive the guard
  // (a literal).
  //
  // The lease starts at `requested_at` + the whole seconds of `ttl`: pass the instant taken just
  // before the acquire request was sent. Without it the lease starts now, which is right only
  // when the guard is made at once after an acquire that answered at once (a local lock).
  //
  // The lock is released by this guard whatever happens after the acquire: a renewal that
  // cannot be registered (no thread could be started) is warned about as "failed to renew sync
  // lock", and the lease is then never extended, so its steps are ended at the first TTL.
  //
  // `interrupt` is the caller's Ctrl-C: the release ends at it, and once it was requested the
  // release gets one attempt of its own bounded by kInterruptedReleaseLimit. Without one the
  // release is bounded by the store's own limits only.
  HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
           std::chrono::nanoseconds ttl, std::string_view log_target,
           std::optional<base::process::BootTime> requested_at = std::nullopt,
           LockRenewer* renewer = nullptr, std::stop_token interrupt = {});
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Stops the renewals, then releases. The release deletes the lock only while it still names
  // this holder, so a holder that lost its lock never frees one that someone else has taken
  // since. A failed release is the warning "failed to release sync lock"; the caller's outcome
  // stays as it is.
  ~HeldLock();

  // What the holder's steps run under (StepOptions::lease): lost once the lock was taken over
  // or no renewal landed before the deadline it had secured.
  std::shared_ptr<base::process::Lease> lease() const { return lease_; }
  // Its timer in the renewer; none when the renewal could not be registered.
  std::optional<LockRenewer::Id> renewal() const { return renewal_; }

 private:
  std::shared_ptr<SyncLock> lock_;
  std::string name_;
  std::string holder_;
  std::string_view log_target_;
  std::shared_ptr<base::process::Lease> lease_;
  LockRenewer* renewer_;
  std::optional<LockRenewer::Id> renewal_;
  std::stop_token interrupt_;
};

// One attempt at the lock `name` for `holder`, the one way a caller takes a sync lock: acquire
// within `bound`, then the HeldLock (renewed with `ttl`, released when it goes) whose lease starts
// at the instant taken just before the request, since the lock may be ours from the moment the
// request lands. None when another holder has the lock; the StorageError when the store failed
// or gave up within `bound`. `log_target` and `interrupt` as for HeldLock.
//
// An acquire that failed, or found the lock held once `bound` had passed, may still have created
// the record before the call was cut short (a request that landed but whose answer never came):
// one release_if_held of `holder`, bounded by kInterruptedReleaseLimit, then removes it, so the
// lock is not left to its TTL. It can remove only this call's own record.
StorageResult<std::unique_ptr<HeldLock>> acquire_held_lock(std::shared_ptr<SyncLock> lock,
                                                           std::string name, std::string holder,
                                                           std::chrono::nanoseconds ttl,
                                                           std::string_view log_target,
                                                           const base::Bound& bound = {},
                                                           std::stop_token interrupt = {});

}  // namespace vrel::runtime::storage
