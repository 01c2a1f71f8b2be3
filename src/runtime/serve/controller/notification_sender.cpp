#include "runtime/serve/controller/notification_sender.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/reconciler/notification.h"

namespace vrel::runtime::serve::controller {

NotificationSender::NotificationSender(std::shared_ptr<notify::Notifier> notifier,
                                       std::size_t threads, std::size_t capacity)
    : notifier_(std::move(notifier)),
      thread_count_(threads == 0 ? 1 : threads),
      capacity_(capacity) {}

NotificationSender::~NotificationSender() { shutdown(kNotificationShutdownLimit); }

bool NotificationSender::submit(notify::NotifyEvent event) {
  if (!notifier_) return false;
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    base::log_debug(kLogTarget, "notification not sent, serve is shutting down",
                    {{"asset", event.asset}, {"event", event.to_string()}});
    return false;
  }
  if (threads_.size() < thread_count_) {
    try {
      while (threads_.size() < thread_count_) {
        threads_.emplace_back([this] { deliver_until_stopped(); });
      }
    } catch (const std::system_error& e) {
      // Fewer threads still deliver everything; with none the event cannot go.
      if (threads_.empty()) {
        lock.unlock();
        base::log_warn(kLogTarget, "notification failed",
                       {{"asset", event.asset}, {"error", e.what()}});
        return false;
      }
    }
  }
  if (pending_.size() >= capacity_) {
    const std::size_t waiting = pending_.size();
    lock.unlock();
    base::log_warn(kLogTarget, "notification dropped, too many waiting",
                   {{"asset", event.asset},
                    {"event", event.to_string()},
                    {"waiting", std::to_string(waiting)}});
    return false;
  }
  pending_.push_back(std::move(event));
  lock.unlock();
  queued_.notify_one();
  return true;
}

void NotificationSender::shutdown(std::chrono::nanoseconds in_flight_limit) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  const std::size_t dropped = pending_.size();
  pending_.clear();
  lock.unlock();
  queued_.notify_all();
  if (dropped > 0) {
    base::log_warn(kLogTarget, "notifications dropped at shutdown",
                   {{"count", std::to_string(dropped)}});
  }

  lock.lock();
  // A bounded wait on a condition, not loop timing: the limit is only how long a delivery may
  // still take, and a test's notifier ends only by finishing or by the stop below.
  delivered_.wait_for(lock, in_flight_limit, [this] { return in_flight_ == 0; });
  lock.unlock();
  cancel_.request_stop();
  // `threads_` no longer changes: submit starts none once `stopping_` is set.
  for (auto& thread : threads_) thread.join();
}

void NotificationSender::deliver_until_stopped() {
  const std::stop_token stop = cancel_.get_token();
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // At shutdown what still waits is dropped there, not delivered here.
    if (stopping_) return;
    notify::NotifyEvent next = std::move(pending_.front());
    pending_.pop_front();
    ++in_flight_;
    lock.unlock();
    reconciler::send_notification(*notifier_, next, kLogTarget, stop);
    lock.lock();
    --in_flight_;
    if (in_flight_ == 0) delivered_.notify_all();
  }
}

}  // namespace vrel::runtime::serve::controller
