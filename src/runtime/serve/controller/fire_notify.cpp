#include "runtime/serve/controller/fire_notify.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/reconciler/notification.h"

namespace vrel::runtime::serve::controller {

void fire_notify(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event) {
  try {
    std::thread([notifier = std::move(notifier), event = std::move(event)] {
      reconciler::send_notification(*notifier, event, kLogTarget);
    }).detach();
  } catch (const std::system_error& e) {
    base::log_warn(kLogTarget, "notification failed", {{"error", e.what()}});
  }
}

}  // namespace vrel::runtime::serve::controller
