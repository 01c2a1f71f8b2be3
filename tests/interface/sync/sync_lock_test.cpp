// The sync lock of a sync run, chosen from the workspace's back-end settings: the local lock
// directory, the bucket back-ends (reached with no installation step) and the configuration's
// defaults.
#include "interface/sync/sync_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/config/vrel_config.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/remote/remote_object_store.h"
#include "support/temp_dir.h"

namespace vrel::interface::sync {
namespace {
namespace VREL_UNITY_ID {

namespace storage = runtime::storage;
namespace config = runtime::config;
using namespace std::chrono_literals;
using storage::LocalSyncLock;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// The settings here are positional, starting with back-end type, lock TTL in seconds and state
// directory. The local back-end keeps its locks in "locks" below that state directory, so
// dir/"state" gives dir/state/locks.
TEST(BuildSyncLockTest, ChoosesByBackendType) {
  TempDir dir;
  auto local = build_sync_lock_from_project({"local", 3600, dir / "state"});
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->ttl, 3600s);
  // dynamic_cast yields null unless the built lock is a LocalSyncLock, so the ASSERT_NE checks
  // which back-end was chosen before dir() is called on it.
  auto* as_local = dynamic_cast<LocalSyncLock*>(local->lock.get());
  ASSERT_NE(as_local, nullptr);
  EXPECT_EQ(as_local->dir(), dir / "state" / "locks");

  struct Case {
    std::string type;
    std::string message;
  };
  // Type matching is case-sensitive, so "LOCAL" is as unknown as "ftp". "s3" and "gcs" get past
  // type selection and fail on the bucket, which these settings never name.
  const Case cases[] = {
      {"LOCAL", "I/O error: unknown backend type: LOCAL"},
      {"ftp", "I/O error: unknown backend type: ftp"},
      // The bucket back-ends are always there: their own checks answer.
      {"s3", "I/O error: backend.bucket is required for remote backends"},
      {"gcs", "I/O error: backend.bucket is required for remote backends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Every case fails before the state directory would be used, so the temp dir itself serves for
    // all of them.
    auto built = build_sync_lock_from_project({c.type, 60, dir.path()});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().to_string(), c.message);
  }
}

// Default-constructed settings must agree with VrelConfig::default_config() in both type and TTL,
// so a change to either default alone shows up here.
TEST(BuildSyncLockTest, UnsetSettingsAreTheConfigurationDefaults) {
  const config::VrelConfig config = config::VrelConfig::default_config();
  const SyncLockSettings unset;
  EXPECT_EQ(unset.backend_type, config.backend.type);
  EXPECT_EQ(unset.lock_ttl_seconds, config.lock_ttl_seconds);
}

// This overload reads vrel.yaml from the project directory. Each write_file below replaces that
// file, so every build sees exactly one configuration.
TEST(BuildSyncLockTest, ReadsTheProjectConfiguration) {
  TempDir project;
  // No vrel.yaml: a local lock below the default state directory (HOME is a temp dir here).
  auto defaults = build_sync_lock_from_project(project.path());
  ASSERT_TRUE(defaults.ok()) << defaults.error().to_string();
  EXPECT_EQ(defaults->ttl, 3600s);
  auto* as_local = dynamic_cast<LocalSyncLock*>(defaults->lock.get());
  ASSERT_NE(as_local, nullptr);
  // With no vrelDir the state directory is $HOME/.vrel, so the locks go to $HOME/.vrel/locks with
  // the default 3600s TTL.
  EXPECT_EQ(as_local->dir(), std::filesystem::path(getenv("HOME")) / ".vrel" / "locks");

  // Both keys override the defaults: lockTtlSeconds 60 gives a 60s TTL, and vrelDir project/state
  // puts the locks in project/state/locks.
  write_file(project / "vrel.yaml",
             "lockTtlSeconds: 60\nvrelDir: " + (project / "state").string() + "\n");
  auto configured = build_sync_lock_from_project(project.path());
  ASSERT_TRUE(configured.ok()) << configured.error().to_string();
  EXPECT_EQ(configured->ttl, 60s);
  EXPECT_EQ(dynamic_cast<LocalSyncLock*>(configured->lock.get())->dir(),
            project / "state" / "locks");

  // A type read from YAML meets the same case-sensitive check as one passed in settings, and fails
  // with the same message.
  write_file(project / "vrel.yaml", "backend:\n  type: LOCAL\n");
  auto capitals = build_sync_lock_from_project(project.path());
  ASSERT_FALSE(capitals.ok());
  EXPECT_EQ(capitals.error().to_string(), "I/O error: unknown backend type: LOCAL");

  // The unclosed flow sequence cannot be parsed; only the message prefix is fixed, since the
  // parser's own detail follows it.
  write_file(project / "vrel.yaml", "lockTtlSeconds: [\n");
  auto broken = build_sync_lock_from_project(project.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().to_string().starts_with("I/O error: yaml parse error: "))
      << broken.error().to_string();
}

TEST(BuildSyncLockTest, ReachesTheBucketBackEnds) {
  // Naming a bucket is enough for gcs to build a RemoteObjectStore as the lock, with the
  // 120-second TTL carried over unchanged.
  SyncLockSettings gcs{"gcs", 120, "/unused", "bkt", std::nullopt, "p"};
  auto built = build_sync_lock_from_project(gcs);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_NE(dynamic_cast<storage::remote::RemoteObjectStore*>(built->lock.get()), nullptr);
  EXPECT_EQ(built->ttl, std::chrono::seconds(120));

  // Without a bucket the s3 build stops at the bucket check, before any check of its own.
  SyncLockSettings no_bucket{"s3", 120, "/unused", std::nullopt, "r", std::nullopt};
  EXPECT_EQ(build_sync_lock_from_project(no_bucket).error().to_string(),
            "I/O error: backend.bucket is required for remote backends");
}

TEST(BuildSyncLockTest, EveryConfiguredBackEndIsReachedWithNoInstallationStep) {
  TempDir local;
  write_file(local / "vrel.yaml", "lockTtlSeconds: 90\nvrelDir: " + (local / "state").string());
  auto built = build_sync_lock_from_project(local.path());
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_NE(dynamic_cast<storage::LocalSyncLock*>(built->lock.get()), nullptr);
  EXPECT_EQ(built->ttl, std::chrono::seconds(90));

  // Building a bucket client makes no request, so no peer is needed here.
  TempDir gcs;
  // A flow mapping sets type, bucket and prefix in one line; gcs builds with these alone.
  write_file(gcs / "vrel.yaml", "backend: {type: gcs, bucket: b, prefix: team}\n");
  built = build_sync_lock_from_project(gcs.path());
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_NE(dynamic_cast<storage::remote::RemoteObjectStore*>(built->lock.get()), nullptr);

  // The bucket back-end's own checks answer, not a missing back-end.
  TempDir s3;
  // An s3 back-end with a bucket but no region fails on the region check, which only the s3
  // back-end itself makes.
  write_file(s3 / "vrel.yaml", "backend: {type: s3, bucket: b}\n");
  built = build_sync_lock_from_project(s3.path());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().to_string(), "I/O error: backend.region is required for s3 backend");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::sync
