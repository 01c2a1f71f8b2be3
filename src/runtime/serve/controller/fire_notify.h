// fire_notify: hands one notification to the process's NotificationSender and returns at once, so
// a slow or failing notifier never holds up the loop. The sender shares the notifier until the
// event is delivered; a failure is logged there as the warning "notification failed", an event
// that finds the sender's queue full is dropped with a warning. Any thread.
#pragma once

#include <memory>

#include "runtime/notify/notifier.h"

namespace vrel::runtime::serve::controller {

void fire_notify(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event);

}  // namespace vrel::runtime::serve::controller
