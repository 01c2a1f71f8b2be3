/*
 * Loads the project's configuration, copies the fields the lock choice needs into SyncLockSettings
 * and hands them to the settings overload.
 */
#include "runtime/config/load_config.h"
#include "runtime/storage/build_sync_lock.h"

namespace vrel::runtime::storage {

StorageResult<ProjectSyncLock> build_sync_lock_from_project(
    const std::filesystem::path& project_dir) {
  auto loaded = config::load_config(project_dir);
  // The configuration error becomes StorageError::io with its text, so callers see one error type.
  if (!loaded.ok()) return base::Err{StorageError::io(loaded.error().to_string())};
  const config::VrelConfig& cfg = loaded.value();
  SyncLockSettings settings;
  settings.backend_type = cfg.backend.type;
  settings.lock_ttl_seconds = cfg.lock_ttl_seconds;
  settings.vrel_dir = cfg.vrel_dir;
  settings.bucket = cfg.backend.bucket;
  settings.region = cfg.backend.region;
  settings.prefix = cfg.backend.prefix;
  return build_sync_lock_from_project(settings);
}

}  // namespace vrel::runtime::storage
