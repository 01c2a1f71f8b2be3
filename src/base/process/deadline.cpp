/*
 * Adds a length to the monotonic reading in raw nanosecond ticks, giving none rather than wrapping
 * when a step would pass the tick type's maximum.
 */
#include "base/process/deadline.h"

#include <limits>

namespace vrel::base::process {

std::optional<Clock::MonoTime> deadline_after(const Clock& clock, std::uint64_t seconds,
                                              std::uint32_t nanos) {
  using Rep = Clock::MonoTime::duration::rep;
  using Period = Clock::MonoTime::duration::period;
  static_assert(Period::num == 1 && Period::den == 1'000'000'000, "nanosecond steady clock");
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep now = clock.monotonic().time_since_epoch().count();
  // Every bound is checked by division or subtraction before the step it guards, so nothing
  // overflows; a negative reading gives none. Example: now 5,000,000,000 with 2 s and 500 ns gives
  // 7,000,000,500.
  if (now < 0 || seconds > static_cast<std::uint64_t>(kMax / 1'000'000'000)) return std::nullopt;
  const Rep length = static_cast<Rep>(seconds) * 1'000'000'000;
  if (length > kMax - static_cast<Rep>(nanos)) return std::nullopt;
  const Rep total = length + static_cast<Rep>(nanos);
  if (total > kMax - now) return std::nullopt;
  return Clock::MonoTime{Clock::MonoTime::duration{now + total}};
}

}  // namespace vrel::base::process
