// send_notification: one event through the notifier, waited for on the calling thread, with a
// failure logged as the warning "notification failed". Any thread; the notifier is shared.
#pragma once

#include <stop_token>
#include <string_view>

#include "runtime/notify/notifier.h"

namespace vrel::runtime::notify {

// `log_target` names the caller's module in the warning; a stop request on `stop` ends the
// delivery (Notifier::notify). Never throws: a notifier that throws is reported like one that
// fails.
void send_notification(Notifier& notifier, const NotifyEvent& event, std::string_view log_target,
                       std::stop_token stop = {});

}  // namespace vrel::runtime::notify
