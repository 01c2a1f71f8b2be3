#include "runtime/serve/reconciler/task_context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vrel::runtime::serve::reconciler {

bool sleep_unless_stopped(std::chrono::nanoseconds length, std::stop_token stop) {
  // Waited in slices, so a length near the largest one never overflows the wait's arithmetic.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (length > std::chrono::nanoseconds::zero()) {
    const auto slice = std::min(length, kSlice);
    const auto start = std::chrono::steady_clock::now();
    // Nothing notifies `wake`: only the stop request or the end of the slice ends the wait.
    wake.wait_for(lock, stop, slice, [] { return false; });
    if (stop.stop_requested()) return false;
    length -= std::chrono::steady_clock::now() - start;
  }
  return !stop.stop_requested();
}

}  // namespace vrel::runtime::serve::reconciler
