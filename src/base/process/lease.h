// Lease: the instant up to which a lock holder may let its work run, shared by the code that
// renews the lock and the watchers (GroupWatch) of the process groups doing the work. Thread-safe.
//
// The deadline is read on BootClock (CLOCK_BOOTTIME), which keeps counting while the machine or
// the process is suspended: a holder that was paused past its lease must find it lost. Every
// attached watcher is told each new deadline at once, so it ends its group at the deadline even
// while our own process is stopped and cannot act. A lease that is lost stays lost: its deadline
// passed (no renewal landed in time) or it was revoked (the lock was taken over).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vrel::base::process {

// CLOCK_BOOTTIME as a std::chrono clock: monotonic, and it also counts time spent suspended.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

class Lease {
 public:
  explicit Lease(BootTime deadline) : deadline_(deadline) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The instant the holder last secured; once lost, an instant long past (BootTime{}).
  BootTime deadline() const;
  // Moves the deadline forward (never back) and tells every attached watcher. False, and
  // nothing changes, when the lease is already lost: a renewal that lands after the deadline
  // cannot revive work that the watchers have ended.
  bool extend(BootTime deadline);
  // The lock is no longer ours: the lease is lost and every attached watcher ends its group now.
  void revoke();
  // Revoked, or its deadline has passed.
  bool lost() const;

  // A watcher's tether (GroupWatch): it is sent the current deadline now and every later one
  // until it is detached. The descriptor must stay open until detach() returns.
  void attach(int tether);
  void detach(int tether);

 private:
  bool lost_locked() const;
  void tell_locked(int tether) const;

  mutable std::mutex mutex_;
  BootTime deadline_;
  mutable bool lost_ = false;
  std::vector<int> tethers_;
};

}  // namespace vrel::base::process
