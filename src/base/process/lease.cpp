#include "base/process/lease.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/process/group_watch.h"

namespace vrel::base::process {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

BootTime Lease::deadline() const {
  std::lock_guard lock(mutex_);
  return lost_locked() ? BootTime{} : deadline_;
}

bool Lease::extend(BootTime deadline) {
  std::lock_guard lock(mutex_);
  if (lost_locked()) return false;
  if (deadline <= deadline_) return true;
  deadline_ = deadline;
  for (int tether : tethers_) tell_locked(tether);
  return true;
}

void Lease::revoke() {
  std::lock_guard lock(mutex_);
  lost_ = true;
  for (int tether : tethers_) tell_locked(tether);
}

bool Lease::lost() const {
  std::lock_guard lock(mutex_);
  return lost_locked();
}

void Lease::attach(int tether) {
  std::lock_guard lock(mutex_);
  tethers_.push_back(tether);
  // A watcher starts without a deadline: this gives it the lease's, or ends its group if lost.
  tell_locked(tether);
}

void Lease::detach(int tether) {
  std::lock_guard lock(mutex_);
  std::erase(tethers_, tether);
}

bool Lease::lost_locked() const {
  if (!lost_ && BootClock::now() >= deadline_) lost_ = true;
  return lost_;
}

void Lease::tell_locked(int tether) const {
  // A lost lease is told as an instant long past, which ends the group at once.
  const BootTime deadline = lost_ ? BootTime{} : deadline_;
  send_deadline(tether, deadline.time_since_epoch().count());
}

}  // namespace vrel::base::process
