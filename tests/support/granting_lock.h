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

  StorageResult<bool> do_acquire(std::string_view, std::chrono::nanoseconds, std::string_view,
                                 const base::Bound&) override {
    return true;
  }
  StorageResult<void> do_release(std::string_view, const base::Bound&) override { return {}; }
  StorageResult<bool> do_release_if_held(std::string_view, std::string_view,
                                         const base::Bound&) override {
    return true;
  }
  StorageResult<bool> do_renew(std::string_view, std::chrono::nanoseconds, std::string_view,
                               const base::Bound&) override {
    return true;
  }
};

}  // namespace vrel::testing
