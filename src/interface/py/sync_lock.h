// workspace_sync_lock: the sync lock of a workspace for the Python functions that take one. The
// bucket back-ends live in a target of their own that plain C++ programs may leave out; the
// module always has them, installed on the first call. Thread-safe; makes no request.
#pragma once

#include <filesystem>

#include "runtime/storage/build_sync_lock.h"

namespace vrel::interface::py {

// Makes the "s3" and "gcs" back-ends available to every sync lock built after it; once per process.
void ensure_bucket_backends();

// build_sync_lock_from_project for `project_dir` (its `vrel.yaml`, defaults when missing), with
// the "s3" and "gcs" back-ends available.
runtime::storage::StorageResult<runtime::storage::ProjectSyncLock> workspace_sync_lock(
    const std::filesystem::path& project_dir);

}  // namespace vrel::interface::py
