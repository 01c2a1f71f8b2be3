// TimerQueue: due times on one clock, earliest first, and the wait of the one thread that fires
// them. Not locked itself: its owner guards it with the mutex its firing thread waits under.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/clock.h"

namespace vrel::base {

// Its size is its owner's to bound (one timer per controller, per held lock): the queue only
// orders what it is given.
template <class Key>
class TimerQueue {
 public:
  using MonoTime = Clock::MonoTime;

  // True when the new timer is now the earliest: the firing thread must be woken to see it.
  bool add(MonoTime due, Key key) {
    const bool earliest = timers_.empty() || due < timers_.begin()->first;
    timers_.emplace(due, std::move(key));
    return earliest;
  }
  void cancel(MonoTime due, const Key& key) { timers_.erase({due, key}); }
  bool contains(MonoTime due, const Key& key) const { return timers_.contains({due, key}); }

  // The firing thread's wait, with `lock` held on the owner's mutex (released while asleep):
  // takes out and returns the earliest timer once it is due on `clock`, or none once
  // `stopping()` holds. Asleep until the clock reaches the earliest due time or `cv` is notified
  // (whoever adds an earlier timer or makes `stopping()` true notifies it).
  template <class Stopping>
  std::optional<Key> next_due(const Clock& clock, std::condition_variable_any& cv,
                              std::unique_lock<std::mutex>& lock, Stopping stopping) {
    for (;;) {
      if (stopping()) return std::nullopt;
      const MonoTime due = earliest();
      if (!timers_.empty() && clock.monotonic() >= due) {
        Key key = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        return key;
      }
      wait_until(clock, cv, lock, due, {}, [&] { return stopping() || earliest() != due; });
    }
  }

 private:
  // The earliest due time; MonoTime::max() (never) when there is no timer.
  MonoTime earliest() const { return timers_.empty() ? MonoTime::max() : timers_.begin()->first; }

  std::set<std::pair<MonoTime, Key>> timers_;
};

}  // namespace vrel::base
