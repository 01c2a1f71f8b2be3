#include "runtime/notify/notification_sender.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "runtime/notify/send_notification.h"

namespace vrel::runtime::notify {

using base::thread::SubmitRefused;
using base::thread::WorkerPool;

NotificationSender::NotificationSender(std::shared_ptr<Notifier> notifier,
                                       std::string_view log_target, std::size_t threads,
                                       std::size_t capacity)
    : notifier_(std::move(notifier)),
      log_target_(log_target),
      deliveries_(threads, capacity, WorkerPool::ThreadStart::kAllAtFirst) {}

NotificationSender::~NotificationSender() { shutdown(kNotificationShutdownLimit); }

bool NotificationSender::submit(NotifyEvent event) {
  if (!notifier_) return false;
  // The pool keeps its own copy of the job, so the event's texts stay here for the refusals.
  auto queued = deliveries_.try_submit([this, event] {
    send_notification(*notifier_, event, log_target_, deliveries_.stop_token());
  });
  if (queued.ok()) return true;
  const SubmitRefused& refused = queued.error();
  switch (refused.kind) {
    case SubmitRefused::Kind::kClosed:
      base::log_debug(log_target_, "notification not sent, serve is shutting down",
                      {{"asset", event.asset}, {"event", event.to_string()}});
      break;
    case SubmitRefused::Kind::kNoThread:
      // Fewer threads still deliver everything; with none the event cannot go.
      base::log_warn(log_target_, "notification failed",
                     {{"asset", event.asset}, {"error", refused.detail}});
      break;
    case SubmitRefused::Kind::kFull:
      base::log_warn(log_target_, "notification dropped, too many waiting",
                     {{"asset", event.asset},
                      {"event", event.to_string()},
                      {"waiting", std::to_string(refused.waiting)}});
      break;
  }
  return false;
}

void NotificationSender::shutdown(std::chrono::nanoseconds in_flight_limit) {
  // At shutdown what still waits is dropped, not delivered.
  const auto dropped = deliveries_.close(WorkerPool::Queued::kDrop);
  if (!dropped) return;
  if (*dropped > 0) {
    base::log_warn(log_target_, "notifications dropped at shutdown",
                   {{"count", std::to_string(*dropped)}});
  }
  // A bounded wait on a condition, not loop timing: the limit is only how long a delivery may
  // still take, and a test's notifier ends only by finishing or by the stop below.
  (void)deliveries_.wait_idle_for(in_flight_limit);
  deliveries_.cancel();
  deliveries_.join();
}

}  // namespace vrel::runtime::notify
