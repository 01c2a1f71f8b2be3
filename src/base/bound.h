// Bound: how long a caller waits for one call: its stop token, an optional deadline on a
// monotonic clock, and that clock (system_clock() unless a test gives its own). A plain value.
//
// The one form of "a stop and a deadline" for every layer that waits (store calls, warehouse
// calls, child processes, file locks): each judges it with passed() and turns a passed bound into
// its own error. Copied freely between threads; the clock must outlive every copy.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace vrel::base {

// Every member has its default, so `{stop}` or `{stop, deadline}` leaves the rest as none.
struct Bound {
  // What passed() found at one moment. Both are looked at, so a caller that tells the two apart
  // says which comes first when both have (every caller in this tree puts the stop first).
  struct Passed {
    bool by_stop = false;      // the stop was requested
    bool by_deadline = false;  // the deadline has come on the bound's clock

    explicit operator bool() const { return by_stop || by_deadline; }
  };

  // A stop request ends the call at once.
  std::stop_token stop;
  // None: no time limit.
  std::optional<Clock::MonoTime> deadline = std::nullopt;
  // The clock the deadline is read on; system_clock() when null.
  const Clock* clock = nullptr;

  const Clock& deadline_clock() const { return clock ? *clock : system_clock(); }

  // Whether the bound has passed: its stop was requested, or its deadline has come (a deadline
  // equal to now has come).
  Passed passed() const;

  // The time left before the deadline, never below zero; none without a deadline.
  std::optional<Clock::MonoTime::duration> left() const;

  // This bound, ending no later than `limit` from now on its clock: the one way to give a call
  // "now + limit", so `Bound{stop}.within(limit)` is a fresh bound of `limit` from now.
  Bound within(std::chrono::nanoseconds limit) const;
  // This bound, ending no later than `latest` on its clock.
  Bound by(Clock::MonoTime latest) const;

  // Sleeps `longest` on the bound's clock, or until the deadline when that comes first: the one
  // form of a pause within a bound (a retry's, a poll's), so no caller builds "the earlier of now
  // plus a pause and the deadline" by hand. False when the stop was requested before the pause
  // ended (also before the call); true when it ended by time, the deadline's included, which the
  // caller then learns from passed().
  bool pause(std::chrono::nanoseconds longest) const;

  // The deadline on `other`'s monotonic scale: the very instant when the bound reads its deadline
  // on `other`, otherwise now on `other` plus what is left on the bound's own clock (below zero
  // when passed). None without a deadline.
  std::optional<Clock::MonoTime> deadline_on(const Clock& other) const;
};

}  // namespace vrel::base
