/*
 * Runs one delivery on the calling thread and turns every failure, returned or thrown, into the
 * same single warning under the caller's log target.
 */
#include "runtime/notify/send_notification.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace vrel::runtime::notify {

void send_notification(Notifier& notifier, const NotifyEvent& event, std::string_view log_target,
                       std::stop_token stop) {
  std::string error;
  try {
    auto sent = notifier.notify(event, std::move(stop));
    if (sent.ok()) return;
    error = sent.error().to_string();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    // A thrown value that is not a std::exception carries no message; catching it here keeps the
    // function from ever throwing.
    error = "unknown exception";
  }
  base::log_warn(log_target, "notification failed", {{"error", error}});
}

}  // namespace vrel::runtime::notify
