// deadline_after: a monotonic deadline a given length of time from now that never overflows.
// Pure function of the clock's reading; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace vrel::base::process {

// now + seconds + nanos on `clock`'s monotonic scale, or none when the sum does not fit the
// clock's range (a deadline so far off that it never passes).
std::optional<Clock::MonoTime> deadline_after(const Clock& clock, std::uint64_t seconds,
                                              std::uint32_t nanos = 0);

}  // namespace vrel::base::process
