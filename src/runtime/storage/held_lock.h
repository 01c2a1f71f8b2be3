// HeldLock: a sync lock from a successful acquire until the end of a scope, renewed meanwhile and
// released on every exit path. Owned by the one thread that took the lock; the back-end is shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/storage/interfaces.h"
#include "runtime/storage/lock_renewal.h"

namespace vrel::runtime::storage {

class HeldLock {
 public:
  // `ttl` is the one the lock was acquired with; a LockRenewal renews it with that TTL for as
  // long as the guard lives, so work that outlasts the TTL keeps the lock. `log_target` names
  // the caller's module in the warnings; it must outlive the guard (a literal).
  HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
           std::chrono::nanoseconds ttl, std::string_view log_target, RenewalWait wait = {});
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Stops the renewals, then releases. The release deletes the lock only while it still names
  // this holder, so a holder that lost its lock never frees one that someone else has taken
  // since. A failed release is the warning "failed to release sync lock"; the caller's outcome
  // stays as it is.
  ~HeldLock();

 private:
  std::shared_ptr<SyncLock> lock_;
  std::string name_;
  std::string holder_;
  std::string_view log_target_;
  std::optional<LockRenewal> renewal_;
};

}  // namespace vrel::runtime::storage
