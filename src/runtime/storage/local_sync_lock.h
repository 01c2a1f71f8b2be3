// LocalSyncLock: sync locks as `<dir>/<name>.lock` files holding a LockInfo. Safe across
// threads and processes: every acquire, holder-checked release and renewal holds an flock on
// the directory while it decides.
#pragma once

#include <filesystem>

#include "base/clock.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

class LocalSyncLock : public SyncLock {
 public:
  // The clock must outlive the lock.
  explicit LocalSyncLock(std::filesystem::path dir, const base::Clock& clock = base::system_clock())
      : dir_(std::move(dir)), clock_(&clock) {}

  StorageResult<bool> acquire(std::string_view name, std::chrono::nanoseconds ttl,
                              std::string_view execution_id) override;
  StorageResult<void> release(std::string_view name) override;
  StorageResult<bool> release_if_held(std::string_view name, std::string_view holder_id) override;
  using SyncLock::renew;
  StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                            std::string_view holder_id, const CallBound& bound) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  const base::Clock* clock_;
};

}  // namespace vrel::runtime::storage
