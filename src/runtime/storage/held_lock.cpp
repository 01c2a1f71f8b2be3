#include "runtime/storage/held_lock.h"

#include <utility>

#include "base/log.h"

namespace vrel::runtime::storage {

HeldLock::HeldLock(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
                   std::chrono::nanoseconds ttl, std::string_view log_target, RenewalWait wait)
    : lock_(std::move(lock)),
      name_(std::move(name)),
      holder_(std::move(holder)),
      log_target_(log_target) {
  renewal_.emplace(lock_, name_, holder_, ttl, log_target_, std::move(wait));
}

HeldLock::~HeldLock() {
  // No renewal may rewrite the record after the release has deleted it.
  renewal_.reset();
  auto released = lock_->release_if_held(name_, holder_);
  if (!released.ok()) {
    base::log_warn(log_target_, "failed to release sync lock",
                   {{"asset_name", name_}, {"error", released.error().message()}});
  } else if (!*released) {
    base::log_warn(log_target_, "sync lock was taken over by another holder, left in place",
                   {{"asset_name", name_}});
  }
}

}  // namespace vrel::runtime::storage
