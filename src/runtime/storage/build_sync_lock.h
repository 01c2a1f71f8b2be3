// build_sync_lock_from_project: chooses the sync lock from the workspace's back-end settings and
// gives it, shared, with the time-to-live its callers pass to acquire.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// What the lock choice needs from the workspace configuration.
struct SyncLockSettings {
  // `backend.type`: "local", "s3" or "gcs", compared exactly.
  std::string backend_type = "local";
  // `lockTtlSeconds`.
  std::uint64_t lock_ttl_seconds = 3600;
  // The state directory (`vrelDir`, already resolved); the lock lives in its `locks`.
  std::filesystem::path vrel_dir;
  // `backend.bucket`, `backend.region` and `backend.prefix`, used by the bucket back-ends.
  std::optional<std::string> bucket = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<std::string> prefix = std::nullopt;
};

struct ProjectSyncLock {
  std::shared_ptr<SyncLock> lock;
  std::chrono::nanoseconds ttl{0};
};

StorageResult<ProjectSyncLock> build_sync_lock_from_project(const SyncLockSettings& settings);

// Loads `vrel.yaml` of the project directory (defaults when it is missing) and builds the lock
// from its back-end, `lockTtlSeconds` and `vrelDir`; a configuration that cannot be loaded is an
// I/O error carrying the configuration error's text.
StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const std::filesystem::path& project_dir);

// The bucket back-ends live in their own target (runtime/storage/remote), which needs HTTP and
// the cloud clients; its install_remote_backends() puts its builder here (the Python module does
// so through interface/py's ensure_bucket_backends). Without one, "s3" and "gcs" fail with a clear
// error. Installing is thread-safe; the last installation wins.
using RemoteSyncLockBuilder =
    StorageResult<std::shared_ptr<SyncLock>> (*)(const SyncLockSettings& settings);
void install_remote_sync_lock_builder(RemoteSyncLockBuilder builder);

}  // namespace vrel::runtime::storage
