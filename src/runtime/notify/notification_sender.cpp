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
                                       std::size_t capacity, const base::Clock& clock)
    : notifier_(std::move(notifier)),
      log_target_(log_target),
      clock_(&clock),
      deliveries_(threads, capacity, WorkerPool::ThreadStart::kAllAtFirst) {}

NotificationSender::~NotificationSender() { shutdown(kNotificationShutdownLimit); }

bool NotificationSender::submit(NotifyEvent event) {
  if (!notifier_) return false;
  // The pool keeps its own copy of the job, so the event's texts stay here for the refusals.
  auto queued = deliveries_.try_submit([this, event] {
    send_notification(*notifier_, event, log_target_, deliveries_.stop_token());
  });
  if (queued.ok()) {
    // Drops of a burst that has passed are reported once the interval is over, not only at the
    // next drop.
    if (auto count = due_drop_report(false)) warn_drops(*count);
    return true;
  }
  const SubmitRefused& refused = queued.error();
  switch (refused.kind) {
    case SubmitRefused::Kind::kClosed:
      base::log_debug(log_target_, "notification not sent, serve is shutting down",
                      {base::found_field("asset", event.asset), {"event", event.to_string()}});
      break;
    case SubmitRefused::Kind::kNoThread:
      // Fewer threads still deliver everything; with none the event cannot go.
      base::log_warn(log_target_, "notification failed",
                     {base::found_field("asset", event.asset), {"error", refused.detail}});
      break;
    case SubmitRefused::Kind::kFull:
      if (auto count = due_drop_report(true)) {
        base::log_warn(log_target_, "notification dropped, too many waiting",
                       {base::found_field("asset", event.asset),
                        {"event", event.to_string()},
                        {"waiting", std::to_string(refused.waiting)},
                        {"count", std::to_string(*count)}});
      }
      break;
  }
  return false;
}

std::optional<std::size_t> NotificationSender::due_drop_report(bool dropped) {
  std::lock_guard lock(drops_mutex_);
  if (dropped) ++unreported_drops_;
  if (unreported_drops_ == 0) return std::nullopt;
  const auto now = clock_->monotonic();
  // After the final report nothing would report a late drop (one refused just before the pool
  // closed): it is reported at once.
  if (last_drop_warning_ && !drops_final_ && now - *last_drop_warning_ < kDropWarningInterval) {
    return std::nullopt;
  }
  last_drop_warning_ = now;
  return std::exchange(unreported_drops_, 0);
}

void NotificationSender::warn_drops(std::size_t count) const {
  base::log_warn(log_target_, "notification dropped, too many waiting",
                 {{"count", std::to_string(count)}});
}

std::optional<std::size_t> NotificationSender::final_drop_report() {
  std::lock_guard lock(drops_mutex_);
  drops_final_ = true;
  if (unreported_drops_ == 0) return std::nullopt;
  return std::exchange(unreported_drops_, 0);
}

void NotificationSender::shutdown(std::chrono::nanoseconds in_flight_limit) {
  // At shutdown what still waits is dropped, not delivered.
  const auto dropped = deliveries_.close(WorkerPool::Queued::kDrop);
  if (!dropped) return;
  if (auto count = final_drop_report()) warn_drops(*count);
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
