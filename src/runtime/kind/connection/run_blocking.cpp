#include "runtime/kind/connection/run_blocking.h"

#include <algorithm>
#include <chrono>

namespace vrel::runtime::kind::connection::detail {

namespace {
// The longest sleep between looks at the deadline's clock, so a clock other than the real one
// (a test's) is still read often enough.
constexpr std::chrono::milliseconds kClockSlice{50};
}  // namespace

bool Handoff::wait(const StopWhen& when) {
  const base::Clock& clock = when.clock ? *when.clock : base::system_clock();
  // Registered before the lock is taken (a stop already requested runs the callback here and
  // now) and removed after it is released (removal waits for a callback that is running).
  std::stop_callback wake(when.stop, [this] {
    std::lock_guard guard(mutex_);
    ready_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    if (done_) return true;
    if (when.stop.stop_requested()) return false;
    if (!when.deadline) {
      ready_.wait(lock);
      continue;
    }
    auto left = *when.deadline - clock.monotonic();
    if (left <= left.zero()) return false;
    ready_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kClockSlice));
  }
}

bool gave_up_already(const StopWhen& when) {
  if (when.stop.stop_requested()) return true;
  if (!when.deadline) return false;
  const base::Clock& clock = when.clock ? *when.clock : base::system_clock();
  return *when.deadline <= clock.monotonic();
}

ConnectionError abandoned_error(const StopWhen& when) {
  if (when.stop.stop_requested()) {
    return ConnectionError::abandoned("stop requested before the warehouse answered");
  }
  return ConnectionError::abandoned("deadline passed before the warehouse answered");
}

}  // namespace vrel::runtime::kind::connection::detail
