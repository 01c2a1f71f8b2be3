// EventQueue: the mailbox of one serve controller. Any thread posts; the controller's turn takes
// events in the order they were posted, and the pool that runs the controller hears of the posts
// through a hook. Thread-safe for posting, one taker at a time; unbounded, since each event is the
// end of one task (an asset has at most one evaluation and one sync at a time), of one store call
// (an asset has at most one under way, RecordQueue) or a signal.
//
// Hundreds of tasks may end at once while the taker runs: a post takes no lock (its event is
// allocated before and pushed with one atomic exchange) and calls the hook only when no call of it
// is pending since the taker last emptied the queue, and the taker takes every event posted so far
// at once, then hands them out one by one without touching what posters touch. So no poster waits
// for another, and the turn never waits for a poster that was preempted, or that waits for memory,
// while holding a lock.
#pragma once

#include <atomic>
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
  ~EventQueue() {
    destroy(posted_.exchange(nullptr));
    destroy(taken_);
  }

  // Called on a posting thread, outside any lock of the queue, once after the first post since
  // the taker last found the queue empty (and at times once more): the taker is to run, and will
  // take that post and those that follow it. Tasks may post after their controller has gone (the
  // queue is shared with them): whoever the hook reaches clears it first, and clearing waits for
  // a call in progress.
  void set_on_post(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    on_post_ = std::move(hook);
  }

  void post(Event event) {
    Node* node = new Node{std::move(event), nullptr};
    node->next = posted_.load();
    while (!posted_.compare_exchange_weak(node->next, node)) {
    }
    // Set before the call: a post that sees it set is taken by a take that follows the call.
    if (heard_.exchange(true)) return;
    std::lock_guard lock(hook_mutex_);
    if (on_post_) on_post_();
  }

  // The taker: the oldest event, or none at once when there is none.
  std::optional<Event> try_take() {
    if (taken_ == nullptr) take_posted();
    if (taken_ == nullptr) return std::nullopt;
    Node* node = taken_;
    taken_ = node->next;
    std::optional<Event> event(std::move(node->event));
    delete node;
    return event;
  }

  // The taker: events taken from the posts at once and not yet handed out by try_take.
  bool batch_left() const { return taken_ != nullptr; }

  // The taker: nothing to take.
  bool empty() const { return taken_ == nullptr && posted_.load() == nullptr; }

 private:
  struct Node {
    Event event;
    Node* next;
  };

  // Every post so far, oldest first, into `taken_`. Posts from now on call the hook again.
  void take_posted() {
    heard_.store(false);
    Node* newest = posted_.exchange(nullptr);
    while (newest != nullptr) {
      Node* next = newest->next;
      newest->next = taken_;
      taken_ = newest;
      newest = next;
    }
  }

  static void destroy(Node* node) {
    while (node != nullptr) delete std::exchange(node, node->next);
  }

  // Posted and not yet taken, newest first.
  std::atomic<Node*> posted_{nullptr};
  // A post has called (or is calling) the hook since the last take from `posted_`.
  std::atomic<bool> heard_{false};
  // The taker's alone: taken, oldest first.
  Node* taken_ = nullptr;
  std::mutex hook_mutex_;
  std::function<void()> on_post_;
};

}  // namespace vrel::runtime::serve::controller
