/*
 * Hands out the current pause, doubles the next one up to the longest, and fails once the caller's
 * bound has passed.
 */
#include "runtime/kind/connection/poll_backoff.h"

#include <algorithm>

namespace vrel::runtime::kind::connection {

bool PollBackoff::wait(const base::Bound& when) {
  if (when.passed()) return false;
  const std::chrono::milliseconds pause = pause_;
  pause_ = std::min(pause_ * 2, longest_);
  return when.pause(pause) && !when.passed();
}

}  // namespace vrel::runtime::kind::connection
