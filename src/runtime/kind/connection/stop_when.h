// StopWhen: when the caller of a warehouse operation stops waiting for it, by a stop request or a
// monotonic deadline, whichever comes first. A plain value; the token may be shared by threads.
#pragma once

#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace vrel::runtime::kind::connection {

// Giving up never kills the work already handed to the warehouse or to a child process: it runs
// to its end unobserved and its result is dropped. The operation returns ConnectionError
// kAbandoned at once.
struct StopWhen {
  std::stop_token stop;
  // None: no time limit.
  std::optional<base::Clock::MonoTime> deadline;
  // The clock the deadline is read on; system_clock() when null.
  const base::Clock* clock = nullptr;
};

}  // namespace vrel::runtime::kind::connection
