// A serve sync that runs longer than its lock's TTL keeps the lock: the task renews it, as its
// holder, while the stages run, and stops before the release. A TTL too large for the clocks
// never runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/reconciler/sync_task.h"
#include "runtime/storage/local_sync_lock.h"
#include "support/granting_lock.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;

// Grants every acquire and records each renewal, leaving a file the running step can see.
class RenewedLock : public testing::GrantingLock {
 public:
  storage::StorageResult<bool> do_acquire(std::string_view, std::chrono::nanoseconds,
                                          std::string_view holder, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    holder_ = holder;
    return true;
  }
  storage::StorageResult<bool> do_release_if_held(std::string_view, std::string_view,
                                                  const base::Bound&) override {
    std::lock_guard lock(mutex_);
    events_.push_back("release");
    return true;
  }
  storage::StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                        std::string_view holder, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(name, "orders");
    EXPECT_EQ(ttl, std::chrono::seconds(1));
    EXPECT_EQ(holder, holder_);
    events_.push_back("renew");
    testing::write_file("renewed", "");
    return true;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::string holder_;
  std::vector<std::string> events_;
};

// The step waits, under a watchdog, for the lock to have been renewed while it runs.
constexpr std::string_view kResources = R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: built}
spec:
  - {type: Command, name: built, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: long}
spec:
  run:
    type: Command
    args: ["sh", "-c", "i=0; while [ ! -e renewed ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; test -e renewed"]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  onDrift: [{conditions: built, sync: long}]
)";

TEST(SyncTaskRenewalTest, TheLockIsRenewedWhileTheStagesRunThenReleased) {
  testing::TempDir dir;
  auto workspace = testing::compile_workspace(dir.path(), kResources);
  fs::create_directories(dir / "state");
  fs::current_path(dir.path());
  auto lock = std::make_shared<RenewedLock>();
  const SyncTaskInput input{
      "orders", workspace.assets["orders"], duration::Duration::from_secs(120), lock, {1, 900, 1},
      nullptr};
  std::stop_source stop;
  const TaskContext context{stop.get_token(), nullptr};
  auto attempt = attempt_sync_lock(input, "holder-1", 1, context);
  ASSERT_TRUE(attempt.held);
  auto outcome = run_sync_steps(input, context).outcome();
  attempt.held.reset();
  fs::current_path(testing::test_root());

  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->success) << outcome->stages.at(0).stderr_text;
  const auto events = lock->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "renew");
  EXPECT_EQ(events.back(), "release");
  EXPECT_EQ(std::count(events.begin(), events.end(), "release"), 1);
}

// `lockTtlSeconds` as large as the configuration takes, and as large as whole seconds of the
// clocks hold: the lease reaches past the clocks' range and the step runs under it.
TEST(SyncTaskRenewalTest, ATtlBeyondTheClocksRangeNeverRunsOut) {
  testing::TempDir dir;
  auto workspace = testing::compile_workspace(dir.path(), R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: built}
spec:
  - {type: Command, name: built, run: ["true"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: touch}
spec:
  run: {type: Command, args: ["touch", "ran"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  onDrift: [{conditions: built, sync: touch}]
)");
  fs::create_directories(dir / "state");
  auto lock = std::make_shared<storage::LocalSyncLock>(dir / "locks");
  for (const std::uint64_t ttl :
       {std::uint64_t{18446744073709551615u}, std::uint64_t{9223372036}}) {
    SCOPED_TRACE(ttl);
    const SyncTaskInput input{"orders",
                              workspace.assets["orders"],
                              duration::Duration::from_secs(120),
                              lock,
                              {ttl, 900, 1},
                              nullptr};
    std::stop_source stop;
    TaskContext context{stop.get_token(), nullptr};
    fs::current_path(dir.path());
    fs::remove("ran");
    auto attempt = attempt_sync_lock(input, "holder-1", 1, context);
    std::optional<SyncOutcome> outcome;
    if (attempt.held) {
      context.lease = attempt.held->lease();
      EXPECT_FALSE(context.lease->lost());
      outcome = run_sync_steps(input, context).outcome();
      attempt.held.reset();
    }
    const bool ran = fs::exists("ran");
    fs::current_path(testing::test_root());
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok()) << outcome->error().to_string();
    EXPECT_TRUE((*outcome)->success);
    EXPECT_TRUE(ran);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::reconciler
