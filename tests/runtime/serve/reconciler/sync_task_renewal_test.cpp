// A serve sync that runs longer than its lock's TTL keeps the lock: the task renews it, as its
// holder, while the stages run, and stops before the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/reconciler/sync_task.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {

namespace fs = std::filesystem;

// Grants every acquire and records each renewal, leaving a file the running step can see.
class RenewedLock : public storage::SyncLock {
 public:
  storage::StorageResult<bool> acquire(std::string_view, std::chrono::nanoseconds,
                                       std::string_view holder,
                                       const storage::CallBound&) override {
    std::lock_guard lock(mutex_);
    holder_ = holder;
    return true;
  }
  storage::StorageResult<void> release(std::string_view, const storage::CallBound&) override {
    return {};
  }
  storage::StorageResult<bool> release_if_held(std::string_view, std::string_view,
                                               const storage::CallBound&) override {
    std::lock_guard lock(mutex_);
    events_.push_back("release");
    return true;
  }
  storage::StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                                     std::string_view holder, const storage::CallBound&) override {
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

}  // namespace
}  // namespace vrel::runtime::serve::reconciler
