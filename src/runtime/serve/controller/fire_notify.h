// fire_notify: sends one notification from a detached thread of its own and returns at once, so
// a slow or failing notifier never holds up the loop. The thread shares the notifier; a failure
// is logged there as the warning "notification failed". Any thread.
#pragma once

#include <memory>

#include "runtime/notify/notifier.h"

namespace vrel::runtime::serve::controller {

void fire_notify(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event);

}  // namespace vrel::runtime::serve::controller
