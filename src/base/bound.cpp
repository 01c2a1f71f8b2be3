/*
 * Implements Bound's methods, each reading the deadline on the bound's own clock so a test clock
 * governs them all; within() builds on by(), and pause() hands its wait to wait_until.
 */
#include "base/bound.h"

#include <algorithm>

namespace vrel::base {

Bound::Passed Bound::passed() const {
  Passed passed;
  passed.by_stop = stop.stop_requested();
  passed.by_deadline = deadline && deadline_clock().monotonic() >= *deadline;
  return passed;
}

std::optional<Clock::MonoTime::duration> Bound::left() const {
  if (!deadline) return std::nullopt;
  // Clamped at zero: a deadline 3 s past gives zero, not minus 3 s.
  return std::max(*deadline - deadline_clock().monotonic(), Clock::MonoTime::duration::zero());
}

Bound Bound::within(std::chrono::nanoseconds limit) const {
  return by(deadline_clock().monotonic() + limit);
}

Bound Bound::by(Clock::MonoTime latest) const {
  Bound bounded = *this;
  // Only narrows: an earlier existing deadline wins, so the result never ends later than this
  // bound.
  bounded.deadline = deadline ? std::min(*deadline, latest) : latest;
  return bounded;
}

bool Bound::pause(std::chrono::nanoseconds longest) const {
  const Clock& clock = deadline_clock();
  // The pause and the deadline are read on one clock, so a test's clock times both.
  Clock::MonoTime until = clock.monotonic() + longest;
  if (deadline) until = std::min(until, *deadline);
  return wait_until(clock, until, stop);
}

std::optional<Clock::MonoTime> Bound::deadline_on(const Clock& other) const {
  if (!deadline) return std::nullopt;
  const Clock& own = deadline_clock();
  if (&own == &other) return deadline;
  // Carries the remaining time over: 5 s left on the own clock becomes other's now plus 5 s.
  return other.monotonic() + (*deadline - own.monotonic());
}

}  // namespace vrel::base
