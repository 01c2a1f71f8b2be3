#include "interface/py/sync_lock.h"

#include <mutex>

#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::interface::py {

void ensure_bucket_backends() {
  static std::once_flag installed;
  std::call_once(installed, [] { runtime::storage::remote::install_remote_backends(); });
}

runtime::storage::StorageResult<runtime::storage::ProjectSyncLock> workspace_sync_lock(
    const std::filesystem::path& project_dir) {
  ensure_bucket_backends();
  return runtime::storage::build_sync_lock_from_project(project_dir);
}

}  // namespace vrel::interface::py
