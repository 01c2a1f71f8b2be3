// build_sync_lock_from_project: chooses the sync lock of a sync run from the workspace's back-end
// settings (the local state directory, or an S3 or GCS bucket) and gives it, shared, with the
// time-to-live its callers pass to acquire. Builds clients; makes no request. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/config/defaults.h"
#include "runtime/storage/interfaces.h"

namespace vrel::interface::sync {

// What the lock choice needs from the workspace configuration.
struct SyncLockSettings {
  // `backend.type`: "local", "s3" or "gcs", compared exactly.
  std::string backend_type{runtime::config::kDefaultBackendType};
  // `lockTtlSeconds`.
  std::uint64_t lock_ttl_seconds = runtime::config::kDefaultLockTtlSeconds;
  // The state directory (`vrelDir`, already resolved); the lock lives in its `locks`.
  std::filesystem::path vrel_dir;
  // `backend.bucket`, `backend.region` and `backend.prefix`, used by the bucket back-ends.
  std::optional<std::string> bucket = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<std::string> prefix = std::nullopt;
};

struct ProjectSyncLock {
  std::shared_ptr<runtime::storage::SyncLock> lock;
  std::chrono::nanoseconds ttl{0};
};

// "local" is the lock directory below the state directory; "s3" and "gcs" are the bucket store
// with the bucket back-end's own checks (bucket, then region); any other type is the I/O error
// "unknown backend type: {type}".
runtime::storage::StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const SyncLockSettings& settings);

// Loads `vrel.yaml` of the project directory (defaults when it is missing) and builds the lock
// from its back-end, `lockTtlSeconds` and `vrelDir`; a configuration that cannot be loaded is an
// I/O error carrying the configuration error's text.
runtime::storage::StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const std::filesystem::path& project_dir);

}  // namespace vrel::interface::sync
