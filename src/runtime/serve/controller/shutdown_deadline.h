// ShutdownDeadline: the one deadline that a controller's store calls at shutdown share, the
// releases of its syncs' locks and its readiness save. It falls `limit` after the later of the
// moment the controller began to stop (the run's signal, or its abort when that came first) and
// the end of its last sync step: the releases and the save that begin at the signal all end by
// one instant a few seconds after it, however long they waited for a thread, and those that
// follow steps which ran on past it (awaited, or killed by an abort after the grace period) get
// `limit` from those steps' end. Thread-safe; instants on system_clock()'s monotonic scale,
// whatever clock the controller reads (the user's few seconds, not a test's).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

#include "base/bound.h"
#include "base/clock.h"
#include "runtime/serve/controller/shutdown_signal.h"

namespace vrel::runtime::serve::controller {

// How long serve's store calls at shutdown may take: a few seconds, well beyond a store that
// answers at all, well below the bucket's 30 s request limit taken twice in a row, and well
// inside a supervisor's 30 s grace period.
inline constexpr std::chrono::seconds kShutdownStoreLimit{5};

class ShutdownDeadline {
 public:
  // `shutdown` is the run's signal.
  ShutdownDeadline(ShutdownSignal shutdown, std::chrono::nanoseconds limit = kShutdownStoreLimit);

  // The controller was aborted now; only the first call counts.
  void aborted();
  // A sync step of the controller has ended now.
  void steps_ended();
  // None until the signal or the abort.
  std::optional<base::Clock::MonoTime> deadline() const;

  // `call` (a store call that must still be made at shutdown: a lock's release, a suspension
  // record's write) given a bound: `bound`, cut when `stopping` is requested, and once it is, no
  // longer ended by `stopping` but by this deadline. A call under way when `stopping` comes is cut
  // there and made again within the deadline, so it ends as soon as the calls that begin then;
  // made again, it acts on what it finds then. A call cut by `bound`'s own stop is not made again.
  // `stopping` must be requested only once deadline() has its value (the signal, or the abort).
  template <class Call>
  auto through_shutdown(std::stop_token stopping, const base::Bound& bound, const Call& call) const;

  const ShutdownSignal& shutdown() const { return shutdown_; }

 private:
  static constexpr base::Clock::MonoTime kNever = base::Clock::MonoTime::min();

  ShutdownSignal shutdown_;
  std::chrono::nanoseconds limit_;
  std::atomic<base::Clock::MonoTime> aborted_at_{kNever};
  std::atomic<base::Clock::MonoTime> steps_ended_at_{kNever};
};

template <class Call>
auto ShutdownDeadline::through_shutdown(std::stop_token stopping, const base::Bound& bound,
                                        const Call& call) const {
  const auto by_deadline = [&] {
    // Set before `stopping` is requested, so never none here.
    return bound.by(deadline().value_or(base::Clock::MonoTime::min()));
  };
  if (stopping.stop_requested()) return call(by_deadline());
  {
    std::stop_source cut;
    std::stop_callback on_stopping(stopping, [&cut] { cut.request_stop(); });
    std::stop_callback on_stop(bound.stop, [&cut] { cut.request_stop(); });
    auto result = call(base::Bound{cut.get_token(), bound.deadline, bound.clock});
    if (result.ok() || !stopping.stop_requested() || bound.stop.stop_requested()) return result;
  }
  return call(by_deadline());
}

}  // namespace vrel::runtime::serve::controller
