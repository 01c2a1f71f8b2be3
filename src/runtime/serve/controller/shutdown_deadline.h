// ShutdownDeadline: the one rule that ends a controller's store calls at shutdown, the releases of
// its syncs' locks, its suspension records' writes and its readiness save alike: they are given up
// once the run's stores have answered none of the calls made at shutdown for `limit`, and in any
// case by `cap` (the grace period) after the controller began to stop (the run's signal, or its
// abort when that came first). The silence is counted from the later of that beginning and the end
// of the controller's last sync step, so calls that follow steps which ran on past it (awaited, or
// killed by an abort after the grace period) get at least `limit` from those steps' end, past the
// cap if need be. Thread-safe; instants on the signal's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "base/bound.h"
#include "base/clock.h"
#include "runtime/serve/controller/shutdown_signal.h"

namespace vrel::runtime::serve::controller {

// How long the stores may answer none of serve's calls at shutdown before those still under way
// or waiting are given up: a few seconds, well beyond a store that answers at all, well below the
// bucket's 30 s request limit. A store that answers, however slowly, or a loaded machine, ends no
// call before the cap.
inline constexpr std::chrono::seconds kShutdownStoreLimit{5};
// The longest the calls at shutdown may take however the stores answer, when the configuration
// sets no grace period: a supervisor's usual grace period.
inline constexpr std::chrono::seconds kShutdownStoreCap{30};

class ShutdownDeadline {
 public:
  // `shutdown` is the run's signal, whose clock the deadline reads and whose record of answers it
  // shares with every controller of the run.
  ShutdownDeadline(ShutdownSignal shutdown, std::chrono::nanoseconds limit = kShutdownStoreLimit,
                   std::chrono::nanoseconds cap = kShutdownStoreCap);

  // The controller was aborted now; only the first call counts.
  void aborted();
  // A sync step of the controller has ended now.
  void steps_ended();
  // When the calls still under way or waiting are given up unless a store answers first; none
  // until the signal or the abort. Moves on with every answer, up to the cap.
  std::optional<base::Clock::MonoTime> deadline() const;
  // The deadline has come (never before the signal or the abort).
  bool passed() const;
  // What the deadline that has come ended, for a warning: "no answer from the store for 5s", or
  // "the grace period of 30s is over" when the cap came first.
  std::string passed_text() const;
  std::chrono::nanoseconds limit() const { return limit_; }

  // `call` (a store call that must still be made at shutdown: a lock's release, a suspension
  // record's write) given a bound: `bound`, cut when `stopping` is requested, and once it is, made
  // as by_deadline() makes it. A call under way when `stopping` comes is cut there and made again
  // within the deadline, so it ends as soon as the calls that begin then; made again, it acts on
  // what it finds then. A call cut by `bound`'s own stop is not made again, nor one that failed
  // otherwise than by a stop (failed_by_stop), whenever `stopping` came: that is its answer.
  // `stopping` must be requested only once deadline() has its value (the signal, or the abort).
  template <class Call>
  auto through_shutdown(std::stop_token stopping, const base::Bound& bound, const Call& call) const;

  // `call`, made once the controller stops, given `bound` ended by the deadline as it stands when
  // the call begins: a call that succeeds is an answer of the stores; one cut there while others'
  // answers have moved the deadline on is made again (the store has answered meanwhile, so this
  // request alone stalled), so only a store silent for the limit, or the cap, ends it.
  template <class Call>
  auto by_deadline(const base::Bound& bound, const Call& call) const;

  const ShutdownSignal& shutdown() const { return shutdown_; }

 private:
  static constexpr base::Clock::MonoTime kNever = base::Clock::MonoTime::min();

  // When the stores will have been silent for the limit, and when the cap comes.
  struct Ends {
    base::Clock::MonoTime silent;
    base::Clock::MonoTime capped;
  };

  const base::Clock& clock() const { return shutdown_.clock(); }
  // None until the signal or the abort.
  std::optional<Ends> ends() const;
  // `bound` on the signal's clock, ended by `due` at the latest.
  base::Bound ending_by(const base::Bound& bound, base::Clock::MonoTime due) const;

  ShutdownSignal shutdown_;
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds cap_;
  std::atomic<base::Clock::MonoTime> aborted_at_{kNever};
  std::atomic<base::Clock::MonoTime> steps_ended_at_{kNever};
};

template <class Call>
auto ShutdownDeadline::through_shutdown(std::stop_token stopping, const base::Bound& bound,
                                        const Call& call) const {
  if (stopping.stop_requested()) return by_deadline(bound, call);
  {
    std::stop_source cut;
    std::stop_callback on_stopping(stopping, [&cut] { cut.request_stop(); });
    std::stop_callback on_stop(bound.stop, [&cut] { cut.request_stop(); });
    auto result = call(base::Bound{cut.get_token(), bound.deadline, bound.clock});
    if (!failed_by_stop(result) || bound.stop.stop_requested()) return result;
  }
  return by_deadline(bound, call);
}

template <class Call>
auto ShutdownDeadline::by_deadline(const base::Bound& bound, const Call& call) const {
  for (;;) {
    // Set once the controller stops, so never none here.
    const auto due = deadline().value_or(kNever);
    auto result = call(ending_by(bound, due));
    if (result.ok()) {
      shutdown_.answered();
      return result;
    }
    // Failed before its deadline (the store's own answer), or stopped by its caller: as it is.
    if (bound.passed() || clock().monotonic() < due || passed()) return result;
  }
}

}  // namespace vrel::runtime::serve::controller
