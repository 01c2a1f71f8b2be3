#include "runtime/kind/connection/poll_backoff.h"

#include <algorithm>

namespace vrel::runtime::kind::connection {

bool PollBackoff::wait(const base::Bound& when) {
  if (when.passed()) return false;
  const base::Clock& clock = when.deadline_clock();
  // The pause and the deadline are read on one clock, so a test's clock times both.
  auto until = clock.monotonic() + pause_;
  pause_ = std::min(pause_ * 2, longest_);
  if (when.deadline) until = std::min(until, *when.deadline);
  if (!base::wait_until(clock, until, when.stop)) return false;
  return !when.passed();
}

}  // namespace vrel::runtime::kind::connection
