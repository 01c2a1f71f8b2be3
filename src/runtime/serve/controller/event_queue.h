// EventQueue: the mailbox of one serve controller. Any thread posts; the controller's thread
// takes events in the order they were posted, waiting for the next one until a deadline read on
// the Clock it was given, or is told of each post by a hook when it runs in turns on a pool.
// Thread-safe; the clock must outlive the queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace vrel::runtime::serve::controller {

template <class Event>
class EventQueue {
 public:
  using MonoTime = base::Clock::MonoTime;

  explicit EventQueue(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Called on the posting thread after each post, outside the queue's lock. Tasks may post after
  // their controller has gone (the queue is shared with them): whoever the hook reaches clears it
  // first, and clearing waits for a call in progress.
  void set_on_post(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    on_post_ = std::move(hook);
  }

  void post(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    posted_.notify_one();
    std::lock_guard lock(hook_mutex_);
    if (on_post_) on_post_();
  }

  // The oldest event, or none at once when there is none.
  std::optional<Event> try_take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return events_.empty();
  }

  // Waits while no event is queued, until `deadline` has come on the clock (however long that
  // takes without one). True when an event is queued. The deadline is read on the clock again at
  // every wake-up, so a clock that tests move by hand is seen once something posts.
  bool wait_for_event(std::optional<MonoTime> deadline) {
    std::unique_lock lock(mutex_);
    return wait_locked(lock, deadline);
  }

  // The oldest event, waiting for one as wait_for_event does; none once the deadline has come
  // with no event queued.
  std::optional<Event> wait_until(std::optional<MonoTime> deadline) {
    std::unique_lock lock(mutex_);
    if (!wait_locked(lock, deadline)) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::optional<MonoTime> deadline) {
    // Waited in slices, so a deadline near the end of time never overflows the wait.
    constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
    while (events_.empty()) {
      if (!deadline) {
        posted_.wait(lock);
        continue;
      }
      const MonoTime now = clock_->monotonic();
      if (now >= *deadline) return false;
      posted_.wait_for(lock, std::min<std::chrono::nanoseconds>(*deadline - now, kSlice));
    }
    return true;
  }

  const base::Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Event> events_;
  std::mutex hook_mutex_;
  std::function<void()> on_post_;
};

}  // namespace vrel::runtime::serve::controller
