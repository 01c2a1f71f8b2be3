/*
 * Turns a passed base::Bound into a StorageError::Io failure, for stores that look at their bound
 * between steps.
 */
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

StorageResult<void> check_bound(const base::Bound& bound) {
  const base::Bound::Passed passed = bound.passed();
  // A stop is checked first, so when the stop and the deadline have both passed, the error is
  // marked stopped.
  if (passed.by_stop)
    return base::Err{StorageError::stopped(StorageError::io("request cancelled"))};
  if (passed.by_deadline)
    return base::Err{StorageError::io("the time for the request has run out")};
  return {};
}

}  // namespace vrel::runtime::storage
