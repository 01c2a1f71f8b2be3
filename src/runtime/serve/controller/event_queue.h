// EventQueue: the mailbox of one serve controller. Any thread posts; the controller's turn takes
// events in the order they were posted, and the pool that runs the controller hears of each post
// through a hook. Thread-safe; unbounded, since each event is the end of one task (an asset has
// at most one evaluation and one sync at a time), of one store call (an asset has at most one
// under way, RecordQueue) or a signal.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vrel::runtime::serve::controller {

template <class Event>
class EventQueue {
 public:
  EventQueue() = default;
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

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
  std::mutex hook_mutex_;
  std::function<void()> on_post_;
};

}  // namespace vrel::runtime::serve::controller
