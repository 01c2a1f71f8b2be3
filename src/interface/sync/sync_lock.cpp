/*
 * Turns the workspace's back-end settings into a sync lock paired with a time-to-live. The path
 * overload loads the project configuration, copies the relevant fields into SyncLockSettings and
 * delegates to the settings overload. That overload converts the TTL to nanoseconds and picks
 * either the local lock directory or a remote bucket store, matching the back-end type exactly.
 */
#include "interface/sync/sync_lock.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "runtime/config/load_config.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::interface::sync {

namespace storage = runtime::storage;

storage::StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const SyncLockSettings& settings) {
  // Past about 292 years the TTL saturates; such a lock never expires in practice anyway.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  // The comparison keeps the seconds-to-nanoseconds conversion from overflowing: kMaxSeconds is
  // about 9223372036, so a TTL of 3600 becomes 3600 s, while 10000000000 becomes nanoseconds::max.
  std::chrono::nanoseconds ttl =
      settings.lock_ttl_seconds > kMaxSeconds
          ? std::chrono::nanoseconds::max()
          : std::chrono::seconds(static_cast<std::int64_t>(settings.lock_ttl_seconds));

  const std::string& type = settings.backend_type;
  if (type == "local") {
    return ProjectSyncLock{std::make_shared<storage::LocalSyncLock>(settings.vrel_dir / "locks"),
                           ttl};
  }
  if (type == "s3" || type == "gcs") {
    runtime::config::BackendConfig backend;
    backend.type = type;
    backend.bucket = settings.bucket;
    backend.region = settings.region;
    backend.prefix = settings.prefix;
    // Bucket and region problems come back as the store factory's own error, returned as is.
    auto store = VREL_TRY(storage::remote::create_remote_store(backend));
    // The remote store itself serves as the lock; its ownership moves into the shared pointer.
    return ProjectSyncLock{std::shared_ptr<storage::SyncLock>(std::move(store)), ttl};
  }
  return base::Err{storage::StorageError::io(
      fmt::format("unknown backend type: {}", base::quote_found(type, base::Marks::kNone)))};
}

storage::StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const std::filesystem::path& project_dir) {
  auto loaded = runtime::config::load_config(project_dir);
  // Any configuration failure becomes an I/O error carrying the configuration error's text.
  if (!loaded.ok()) return base::Err{storage::StorageError::io(loaded.error().to_string())};
  const runtime::config::VrelConfig& cfg = loaded.value();
  SyncLockSettings settings;
  settings.backend_type = cfg.backend.type;
  settings.lock_ttl_seconds = cfg.lock_ttl_seconds;
  settings.vrel_dir = cfg.vrel_dir;
  settings.bucket = cfg.backend.bucket;
  settings.region = cfg.backend.region;
  settings.prefix = cfg.backend.prefix;
  return build_sync_lock_from_project(settings);
}

}  // namespace vrel::interface::sync
