// NotificationSender: delivers serve's notifications on a few threads of its own, so a slow or
// failing notifier never holds up a loop and never costs a thread per event. Thread-safe; the
// events waiting and in delivery hold their notifier until they are done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/notify/notifier.h"

namespace vrel::runtime::serve::controller {

class NotificationSender {
 public:
  // `threads` deliver at once at most; `capacity` more events wait for one of them.
  NotificationSender(std::size_t threads, std::size_t capacity);
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;
  // Delivers what is still waiting, then joins the threads.
  ~NotificationSender();

  // Queues the event and returns at once. When `capacity` events already wait, the event is
  // dropped with the warning "notification dropped, too many waiting" and false is returned.
  // A failed delivery is logged on the sending thread as the warning "notification failed".
  bool submit(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event);

  // The sender of fire_notify: started on first use and kept for the whole process, its threads
  // with the signal mask of the thread that first used it (serve's controllers block SIGINT and
  // SIGTERM).
  static NotificationSender& shared();

 private:
  struct Pending {
    std::shared_ptr<notify::Notifier> notifier;
    notify::NotifyEvent event;
  };

  void deliver_until_stopped();

  const std::size_t thread_count_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Pending> pending_;
  bool stopping_ = false;
  // Started by the first submit, so a sender nobody uses costs no thread.
  std::vector<std::thread> threads_;
};

}  // namespace vrel::runtime::serve::controller
