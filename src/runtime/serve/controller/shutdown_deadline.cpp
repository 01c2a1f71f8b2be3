#include "runtime/serve/controller/shutdown_deadline.h"

#include <algorithm>
#include <utility>

namespace vrel::runtime::serve::controller {

ShutdownDeadline::ShutdownDeadline(ShutdownSignal shutdown, std::chrono::nanoseconds limit)
    : shutdown_(std::move(shutdown)), limit_(limit) {}

void ShutdownDeadline::aborted() {
  auto never = kNever;
  aborted_at_.compare_exchange_strong(never, base::system_clock().monotonic());
}

void ShutdownDeadline::steps_ended() {
  const auto now = base::system_clock().monotonic();
  auto seen = steps_ended_at_.load();
  while (seen < now && !steps_ended_at_.compare_exchange_weak(seen, now)) {
  }
}

std::optional<base::Clock::MonoTime> ShutdownDeadline::deadline() const {
  const std::optional<base::Clock::MonoTime> signal = shutdown_.given_at();
  const auto aborted = aborted_at_.load();
  if (!signal && aborted == kNever) return std::nullopt;
  // The earlier of the two began the stop.
  const auto began = signal && (aborted == kNever || *signal < aborted) ? *signal : aborted;
  return std::max(began, steps_ended_at_.load()) + limit_;
}

}  // namespace vrel::runtime::serve::controller
