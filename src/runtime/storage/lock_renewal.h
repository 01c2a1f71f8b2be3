// LockRenewal: keeps a held sync lock from expiring while its holder works, renewing it from a
// thread of its own every third of its TTL until the object goes. Owned by the holder's thread.
//
// A renewal rewrites the holder's own record only (SyncLock::renew), so it never revives a lock
// that another acquirer has taken over; one that finds the lock taken over logs a warning and
// stops. Failures of the store are logged and retried at the next interval. When the process
// dies, renewals stop with it and the lock expires after its TTL, as before.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// Waits `length` unless `stop` is requested first; false when stopped. Tests replace it.
using RenewalWait = std::function<bool(std::chrono::nanoseconds length, std::stop_token stop)>;

// The pause between renewals: a third of the TTL, so a lock is renewed twice before it could
// expire; at least a tenth of a second (a TTL under a second is never a busy loop) and at most
// an hour (a TTL of years needs no precision).
std::chrono::nanoseconds renewal_interval(std::chrono::nanoseconds ttl);

class LockRenewal {
 public:
  // Starts renewing at once; the first renewal comes one interval later. `log_target` names the
  // caller's module in the warnings; it must outlive the object (a literal).
  LockRenewal(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
              std::chrono::nanoseconds ttl, std::string_view log_target, RenewalWait wait = {});
  LockRenewal(const LockRenewal&) = delete;
  LockRenewal& operator=(const LockRenewal&) = delete;
  // Stops and joins: no renewal runs or starts after it returns.
  ~LockRenewal();

 private:
  std::jthread thread_;
};

}  // namespace vrel::runtime::storage
