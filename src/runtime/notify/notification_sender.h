// NotificationSender: delivers one run's notifications on a few threads of its own, so a slow or
// failing notifier never holds up its caller, never costs a thread per event and, at shutdown,
// never holds up the run's return for longer than a short, fixed limit.
//
// Owned by the run (shared with the parts that raise events) and owns the run's notifier.
// submit() is thread-safe and never blocks on a delivery; shutdown() and the destructor belong
// to the owner.
//
// Bounds: at most `threads` deliveries at once (a Slack channel takes messages one by one
// anyway, so more threads would only wait on it), and at most `capacity` events waiting for a
// thread (a burst of failures across many assets fits; an endless one is dropped instead of
// growing memory, and counted in a few warnings rather than one per event, so a flood of drops
// cannot flood the log either). The threads all start on the first submit, with the
// signal mask of the thread that submits (serve's controllers block SIGINT and SIGTERM, so the
// notification threads never take serve's signals). They are a base::thread::WorkerPool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/thread/worker_pool.h"
#include "runtime/notify/notifier.h"

namespace vrel::runtime::notify {

// How long a run's shutdown lets notifications already in flight finish before it cancels them:
// long enough for a Slack that answers normally, short enough that a Slack that does not
// answer cannot hold up the run's return.
inline constexpr std::chrono::seconds kNotificationShutdownLimit{5};

// The least time between two warnings about notifications dropped for lack of room: a flood of
// drops (thousands a second when every controller fails at once) gives a few lines a minute,
// each with its count, instead of one line per event.
inline constexpr std::chrono::seconds kDropWarningInterval{10};

class NotificationSender {
 public:
  static constexpr std::size_t kDefaultThreads = 4;
  static constexpr std::size_t kDefaultCapacity = 256;

  // `threads` deliver at once at most (at least one); `capacity` more events wait for one of
  // them. A null notifier drops every event silently. Every warning and note is logged under
  // `log_target`, the owner's module. The drop warnings' interval is read on `clock`, which must
  // outlive the sender.
  NotificationSender(std::shared_ptr<Notifier> notifier, std::string_view log_target,
                     std::size_t threads = kDefaultThreads, std::size_t capacity = kDefaultCapacity,
                     const base::Clock& clock = base::system_clock());
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;
  // shutdown(kNotificationShutdownLimit) unless shutdown was called.
  ~NotificationSender();

  // Queues the event and returns at once; true when it was queued. When `capacity` events
  // already wait, the event is dropped and counted. The warning "notification dropped, too many
  // waiting" reports the drops: at once for the first drop, then at most once per
  // kDropWarningInterval, at the first submit (dropped or not) after the interval that finds drops
  // not yet reported; its field `count` is the number dropped since the warning before (this one
  // included), and a warning given at a drop also names that drop's `asset`, `event` and the
  // number `waiting`. After shutdown every event is dropped with a debug-level note only. A failed
  // delivery is logged on the sending thread as the warning "notification failed".
  bool submit(NotifyEvent event);

  // The notifier every event goes through; also for callers that deliver on their own thread.
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

  // Ends the deliveries: drops not yet reported get their warning "notification dropped, too many
  // waiting" with their `count`; the events still waiting are dropped, with one warning
  // "notifications dropped at shutdown" whose field `count` gives their number; the deliveries
  // in flight get at most `in_flight_limit` to finish, then their stop is requested (a Slack
  // exchange aborts at once and its failure is logged as "notification failed"); the threads
  // are then joined. A notifier that ignores the stop request is still waited for by the join:
  // only a notifier that honours it bounds this call. Call from the owner's thread; a second
  // call does nothing.
  void shutdown(std::chrono::nanoseconds in_flight_limit);

 private:
  // The warning to give for the drops so far, when one is due; `dropped` tells whether the call
  // comes from a drop.
  std::optional<std::size_t> due_drop_report(bool dropped);
  // The count of drops not yet reported, which no later call reports; none when there are none.
  std::optional<std::size_t> final_drop_report();
  // The warning for `count` drops reported away from a drop of their own.
  void warn_drops(std::size_t count) const;

  const std::shared_ptr<Notifier> notifier_;
  const std::string log_target_;
  const base::Clock* clock_;
  // The drop count and when it was last reported.
  std::mutex drops_mutex_;
  std::size_t unreported_drops_ = 0;
  std::optional<base::Clock::MonoTime> last_drop_warning_;
  bool drops_final_ = false;
  // Its stop token ends the deliveries still in flight once shutdown's limit has passed.
  base::thread::WorkerPool deliveries_;
};

}  // namespace vrel::runtime::notify
