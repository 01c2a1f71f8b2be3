/*
 * Tells whether a caller has stopped waiting, and builds its kAbandoned error. Both functions
 * check the stop request first, so when the stop and the deadline both hold, the message names the
 * stop.
 */
#include "runtime/kind/connection/stop_when.h"

namespace vrel::runtime::kind::connection {

bool gave_up(const StopWhen& when) {
  if (when.stop.stop_requested()) return true;
  if (!when.deadline) return false;
  return when.deadline_clock().monotonic() >= *when.deadline;
}

ConnectionError abandoned_error(const StopWhen& when) {
  if (when.stop.stop_requested()) {
    return ConnectionError::abandoned("stop requested before the warehouse answered");
  }
  return ConnectionError::abandoned("deadline passed before the warehouse answered");
}

}  // namespace vrel::runtime::kind::connection
