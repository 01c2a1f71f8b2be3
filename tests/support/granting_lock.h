// GrantingLock: a sync lock double that grants every acquire, release and renewal at once and
// keeps nothing, for tests to derive from and script only the calls they look at. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "runtime/storage/interfaces.h"

namespace vrel::testing {

class GrantingLock : public runtime::storage::SyncLock {
 public:
  template <class T>
  using StorageResult = runtime::storage::StorageResult<T>;
  using CallBound = runtime::storage::CallBound;

  StorageResult<bool> acquire(std::string_view, std::chrono::nanoseconds, std::string_view,
                              const CallBound&) override {
    return true;
  }
  StorageResult<void> release(std::string_view, const CallBound&) override { return {}; }
  StorageResult<bool> release_if_held(std::string_view, std::string_view,
                                      const CallBound&) override {
    return true;
  }
  StorageResult<bool> renew(std::string_view, std::chrono::nanoseconds, std::string_view,
                            const CallBound&) override {
    return true;
  }
};

}  // namespace vrel::testing
