// CancellableSemaphore, as the controller's tasks take their connection permits: the one kept by
// the connection layer's ConcurrencyLimits, so serve and evaluate_all count a database's limit
// in one way.
#pragma once

#include "runtime/kind/connection/cancellable_semaphore.h"

namespace vrel::runtime::serve::controller {

using kind::connection::CancellableSemaphore;

}  // namespace vrel::runtime::serve::controller
