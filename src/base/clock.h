// Clock: the seam through which loop, timer and TTL logic read wall and monotonic time and wait
// for a moment, so tests can replace it. Thread-safe; system_clock() is never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vrel::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonic() const = 0;

  // One sleep on `cv`, whose mutex `lock` holds (released while asleep, as
  // condition_variable_any does): returns once `ready()` holds (read under the lock), `deadline`
  // has come on this clock or `stop` is requested, and tells ready(). Call it through
  // base::wait_until below.
  virtual bool sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                           MonoTime deadline, std::stop_token stop,
                           const std::function<bool()>& ready) const = 0;
};

// The process clock (real time). Its sleeps are the operating system's, with no slicing: a
// deadline of MonoTime::max() is no deadline.
const Clock& system_clock();

// Sleeps until `deadline` comes on `clock` or `stop` is requested, whichever is first. True when
// the deadline came; false when the stop was requested (also before the call, or at the same
// time).
bool wait_until(const Clock& clock, Clock::MonoTime deadline, std::stop_token stop);

// The form for a thread that also waits for a condition: blocks on `cv` (whose mutex `lock`
// holds) until `ready()` holds, `deadline` comes on `clock` or `stop` is requested, and returns
// ready(). Whoever makes `ready()` true changes its state under the mutex and notifies `cv`.
template <class Ready>
bool wait_until(const Clock& clock, std::condition_variable_any& cv,
                std::unique_lock<std::mutex>& lock, Clock::MonoTime deadline, std::stop_token stop,
                Ready ready) {
  const std::function<bool()> check = std::move(ready);
  while (!check()) {
    if (stop.stop_requested() || clock.monotonic() >= deadline) return check();
    clock.sleep_until(cv, lock, deadline, stop, check);
  }
  return true;
}

// Moves `instant`, shared between threads, on to `now` unless it is at `now` or later already: the
// one way the latest of several moments seen by several threads is kept (a last answer, a last
// step's end).
void move_on_to(std::atomic<Clock::MonoTime>& instant, Clock::MonoTime now);

// now + seconds + nanos on `clock`'s monotonic scale, or none when the sum does not fit the
// clock's range (a deadline so far off that it never passes).
std::optional<Clock::MonoTime> deadline_after(const Clock& clock, std::uint64_t seconds,
                                              std::uint32_t nanos = 0);

// A clock that only moves when told to; for tests. Thread-safe. A sleep on it ends when
// advance() reaches its deadline (or on its stop or condition), never by itself.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}})
      : wall_(start), mono_(MonoTime{std::chrono::seconds{1000}}) {}

  WallTime now() const override;
  MonoTime monotonic() const override;
  bool sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   MonoTime deadline, std::stop_token stop,
                   const std::function<bool()>& ready) const override;

  // Moves both scales on and wakes every sleeper whose deadline has come.
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);
  // How many threads sleep on this clock now, and the earliest deadline one of them sleeps until
  // (none without a sleeper): a test sees a sleeper before it moves time.
  std::size_t sleepers() const;
  std::optional<MonoTime> next_wake() const;

 private:
  struct Sleeper {
    MonoTime deadline;
    std::stop_source* wake;
  };

  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  // Bounded by the threads sleeping on this clock; each takes its entry out as it wakes.
  mutable std::vector<Sleeper*> sleepers_;
};

}  // namespace vrel::base
