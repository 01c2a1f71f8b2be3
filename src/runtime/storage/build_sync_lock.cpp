/*
 * Chooses the sync lock from back-end settings: "local" gets a LocalSyncLock in the state
 * directory's `locks`, "s3" and "gcs" go through a builder that another target installs at run
 * time, and any other type is an I/O error. The installed builder sits in an atomic function
 * pointer, so installing and building may run on different threads. The TTL is converted once here
 * and returned with the lock.
 */
#include "runtime/storage/build_sync_lock.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "runtime/storage/local_sync_lock.h"

namespace vrel::runtime::storage {
namespace {

// Null until install_remote_sync_lock_builder stores a builder.
std::atomic<RemoteSyncLockBuilder> remote_builder{nullptr};

}  // namespace

void install_remote_sync_lock_builder(RemoteSyncLockBuilder builder) { remote_builder = builder; }

StorageResult<ProjectSyncLock> build_sync_lock_from_project(const SyncLockSettings& settings) {
  // Past about 292 years the TTL saturates; such a lock never expires in practice anyway.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  // The default 3600 becomes 3,600,000,000,000 ns; any count above kMaxSeconds (about 9.2 billion
  // seconds) becomes nanoseconds::max() rather than overflowing in the conversion.
  std::chrono::nanoseconds ttl =
      settings.lock_ttl_seconds > kMaxSeconds
          ? std::chrono::nanoseconds::max()
          : std::chrono::seconds(static_cast<std::int64_t>(settings.lock_ttl_seconds));

  const std::string& type = settings.backend_type;
  if (type == "local") {
    return ProjectSyncLock{std::make_shared<LocalSyncLock>(settings.vrel_dir / "locks"), ttl};
  }
  if (type == "s3" || type == "gcs") {
    // Read once per build; a builder's error is passed on unchanged by VREL_TRY.
    if (RemoteSyncLockBuilder builder = remote_builder.load()) {
      return ProjectSyncLock{VREL_TRY(builder(settings)), ttl};
    }
    return base::Err{StorageError::io(
        fmt::format("the {} backend is not available: this program did not install the bucket "
                    "back-ends (runtime/storage/remote)",
                    type))};
  }
  // The comparison is exact, so "S3" or "Local" also end here.
  return base::Err{StorageError::io(fmt::format("unknown backend type: {}", type))};
}

}  // namespace vrel::runtime::storage
