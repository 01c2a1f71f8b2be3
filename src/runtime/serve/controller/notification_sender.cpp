#include "runtime/serve/controller/notification_sender.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/reconciler/notification.h"

namespace vrel::runtime::serve::controller {
namespace {

// Few threads: a notification is one short request, and a Slack channel takes them one by one
// anyway. The queue holds a burst of failures across many assets without growing without end.
constexpr std::size_t kSharedThreads = 4;
constexpr std::size_t kSharedCapacity = 256;

}  // namespace

NotificationSender::NotificationSender(std::size_t threads, std::size_t capacity)
    : thread_count_(threads == 0 ? 1 : threads), capacity_(capacity) {}

NotificationSender::~NotificationSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

NotificationSender& NotificationSender::shared() {
  // Never destroyed: its threads may still be delivering while the process exits.
  static NotificationSender* sender = new NotificationSender(kSharedThreads, kSharedCapacity);
  return *sender;
}

bool NotificationSender::submit(std::shared_ptr<notify::Notifier> notifier,
                                notify::NotifyEvent event) {
  std::unique_lock lock(mutex_);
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
  pending_.push_back({std::move(notifier), std::move(event)});
  lock.unlock();
  queued_.notify_one();
  return true;
}

void NotificationSender::deliver_until_stopped() {
  for (;;) {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    reconciler::send_notification(*next.notifier, next.event, kLogTarget);
  }
}

}  // namespace vrel::runtime::serve::controller
