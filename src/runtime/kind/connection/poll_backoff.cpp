#include "runtime/kind/connection/poll_backoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vrel::runtime::kind::connection {
namespace {
// The longest sleep between looks at the deadline's clock, so a clock other than the real one
// (a test's) is still read often enough.
constexpr std::chrono::milliseconds kClockSlice{50};
}  // namespace

bool gave_up(const StopWhen& when) {
  if (when.stop.stop_requested()) return true;
  if (!when.deadline) return false;
  const base::Clock& clock = when.clock ? *when.clock : base::system_clock();
  return clock.monotonic() >= *when.deadline;
}

bool PollBackoff::wait(const StopWhen& when) {
  const auto until = std::chrono::steady_clock::now() + pause_;
  pause_ = std::min(pause_ * 2, longest_);
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    if (gave_up(when)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, kClockSlice);
    // Returns early on a stop request; the loop then reports it.
    wake.wait_for(lock, when.stop, slice, [] { return false; });
  }
}

}  // namespace vrel::runtime::kind::connection
