// StopWhen: when the caller of a warehouse operation stops waiting for it, by a stop request or a
// monotonic deadline, whichever comes first, and how a caller that gave up is told. Plain values.
#pragma once

#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "runtime/kind/connection/connection_error.h"

namespace vrel::runtime::kind::connection {

// Giving up never kills the work already handed to the warehouse: it runs to its end unobserved
// and its result is dropped. A child process likewise runs on past the deadline; at a stop, a
// client kills the children of the operations it says it does (DuckDB's read-only queries). The
// operation returns ConnectionError kAbandoned at once.
struct StopWhen {
  std::stop_token stop;
  // None: no time limit.
  std::optional<base::Clock::MonoTime> deadline;
  // The clock the deadline is read on; system_clock() when null.
  const base::Clock* clock = nullptr;

  const base::Clock& deadline_clock() const { return clock ? *clock : base::system_clock(); }
};

// True when the caller's stop was requested or its deadline has passed.
bool gave_up(const StopWhen& when);

// The kAbandoned error of a caller that gave up, saying whether its stop or its deadline came.
ConnectionError abandoned_error(const StopWhen& when);

}  // namespace vrel::runtime::kind::connection
