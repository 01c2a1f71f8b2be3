/*
 * Forwards one notification to the shared NotificationSender without waiting.
 */
#include "runtime/serve/controller/fire_notify.h"

#include <utility>

#include "runtime/serve/controller/notification_sender.h"

namespace vrel::runtime::serve::controller {

// The submit result is ignored.
void fire_notify(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event) {
  (void)NotificationSender::shared().submit(std::move(notifier), std::move(event));
}

}  // namespace vrel::runtime::serve::controller
