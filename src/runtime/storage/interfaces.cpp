#include "runtime/storage/interfaces.h"

#include "base/clock.h"

namespace vrel::runtime::storage {

StorageResult<void> check_bound(const CallBound& bound) {
  if (bound.stop.stop_requested()) return base::Err{StorageError::io("request cancelled")};
  // The bound's scale is system_clock()'s monotonic one, whatever clock the caller reads.
  if (bound.deadline && base::system_clock().monotonic() >= *bound.deadline) {
    return base::Err{StorageError::io("the time for the request has run out")};
  }
  return {};
}

}  // namespace vrel::runtime::storage
