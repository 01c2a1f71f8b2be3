// HeldLock: a sync lock from a successful acquire until the end of a scope, released on every
// exit path. Owned by the one thread that took the lock; the lock back-end is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

class HeldLock {
 public:
  // `log_target` names the caller's module in the warnings of the release; it must outlive the
  // guard (a literal).
  HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
           std::string_view log_target);
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // The release deletes the lock only while it still names this holder, so a run that outlived
  // its TTL never frees a lock that someone else has taken since. A failed release is the
  // warning "failed to release sync lock"; the caller's outcome stays as it is.
  ~HeldLock();

 private:
  std::shared_ptr<SyncLock> lock_;
  std::string name_;
  std::string holder_;
  std::string_view log_target_;
};

}  // namespace vrel::runtime::storage
