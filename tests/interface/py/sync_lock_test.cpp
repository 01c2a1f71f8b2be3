// The sync lock of the Python functions reaches every back-end a workspace may configure, with
// no installation step left to the caller.
#include "interface/py/sync_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "runtime/storage/build_sync_lock.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/remote/remote_object_store.h"
#include "support/temp_dir.h"

namespace vrel::interface::py {
namespace {

namespace storage = runtime::storage;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// What the Python functions do before they build a workspace's sync lock.
storage::StorageResult<storage::ProjectSyncLock> workspace_sync_lock(
    const std::filesystem::path& project_dir) {
  ensure_bucket_backends();
  return storage::build_sync_lock_from_project(project_dir);
}

TEST(WorkspaceSyncLockTest, EveryConfiguredBackEndIsReached) {
  TempDir local;
  write_file(local / "vrel.yaml", "lockTtlSeconds: 90\nvrelDir: " + (local / "state").string());
  auto built = workspace_sync_lock(local.path());
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_NE(dynamic_cast<storage::LocalSyncLock*>(built->lock.get()), nullptr);
  EXPECT_EQ(built->ttl, std::chrono::seconds(90));

  // Building a bucket client makes no request, so no peer is needed here.
  TempDir gcs;
  write_file(gcs / "vrel.yaml", "backend: {type: gcs, bucket: b, prefix: team}\n");
  built = workspace_sync_lock(gcs.path());
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_NE(dynamic_cast<storage::remote::RemoteObjectStore*>(built->lock.get()), nullptr);

  // The bucket back-end's own checks answer, not a missing back-end.
  TempDir s3;
  write_file(s3 / "vrel.yaml", "backend: {type: s3, bucket: b}\n");
  built = workspace_sync_lock(s3.path());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().to_string(), "I/O error: backend.region is required for s3 backend");
}

}  // namespace
}  // namespace vrel::interface::py
