// The phases of a serve sync with real `sh` steps and a scripted lock: one lock attempt and its
// row in serve's own log database, the skip, the stages, the release on every path.
#include "runtime/serve/reconciler/sync_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/test_doubles.h"
#include "support/eventually.h"
#include "support/granting_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A lock whose acquire answers come from a script (false once it runs out), recording every
// call.
class ScriptedLock : public testing::GrantingLock {
 public:
  std::deque<storage::StorageResult<bool>> answers;
  std::vector<std::string> acquire_holders;
  std::vector<std::chrono::nanoseconds> ttls;
  std::vector<std::string> released_holders;
  bool fail_release = false;

  storage::StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                          std::string_view holder, const base::Bound&) override {
    EXPECT_EQ(name, "orders");
    acquire_holders.emplace_back(holder);
    ttls.push_back(ttl);
    if (answers.empty()) return false;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  storage::StorageResult<void> do_release(std::string_view, const base::Bound&) override {
    ADD_FAILURE() << "a serve sync releases only while it holds the lock";
    return {};
  }
  storage::StorageResult<bool> do_release_if_held(std::string_view, std::string_view holder,
                                                  const base::Bound&) override {
    released_holders.emplace_back(holder);
    if (fail_release) return base::Err{storage::StorageError::io("bucket unreachable")};
    return true;
  }
};

constexpr std::string_view kResources = R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: built}
spec:
  - {type: Command, name: built, run: ["test", "-f", "built"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  run: {type: Command, args: ["touch", "built"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: fail}
spec:
  run: {type: Command, args: ["sh", "-c", "exit 3"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: slow}
spec:
  run: {type: Command, args: ["sleep", "30"], timeout: 1s}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  onDrift: [{conditions: built, sync: build}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: failing}
spec:
  onDrift: [{conditions: built, sync: fail}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: slow}
spec:
  onDrift: [{conditions: built, sync: slow}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: bare}
spec: {}
)";

class SyncTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = testing::compile_workspace(dir_.path(), kResources);
    fs::create_directories(dir_ / "state");
    fs::current_path(dir_.path());
    testing::LogCapture::installed().take();
    auto store = log::LogStore::open(dir_ / "state" / "logs.db", dir_ / "state" / "logs");
    ASSERT_TRUE(store.ok());
    log_store_ = std::make_shared<log::SharedLogStore>(std::move(*store));
  }
  void TearDown() override { fs::current_path(testing::test_root()); }

  SyncTaskInput input(const std::string& yaml_of, std::uint32_t max_attempts = 3) {
    return {"orders", workspace_.assets[yaml_of], duration::Duration::from_secs(60),
            lock_,    {7200, 900, max_attempts},  log_store_};
  }
  TaskContext context(const base::Clock* clock = nullptr) {
    return {stop_.get_token(), clock != nullptr ? clock : &clock_};
  }
  // The stages under a lock taken by one attempt, released as the run ends. A step's timeout is
  // read on the clock, so a case that needs one to pass runs on the real one.
  sync::SyncRunRecord locked_record(const SyncTaskInput& in, const base::Clock* clock = nullptr) {
    lock_->answers = {true};
    auto attempt = attempt_sync_lock(in, "holder", 1, context(clock));
    EXPECT_TRUE(attempt.held);
    auto record = run_sync_steps(in, context(clock));
    attempt.held.reset();
    return record;
  }
  SyncOutcome locked_run(const SyncTaskInput& in, const base::Clock* clock = nullptr) {
    return locked_record(in, clock).outcome();
  }
  // "stage status execution_id exit_code" of every lock row, in insertion order.
  std::vector<std::string> lock_rows() {
    return testing::query_rows(dir_ / "state" / "logs.db",
                               "SELECT stage, sync_type, execution_id, exit_code FROM sync_logs "
                               "ORDER BY rowid");
  }
  std::vector<std::string> reconciler_logs() {
    std::vector<std::string> logs;
    for (const auto& event : testing::LogCapture::installed().take()) {
      if (event.target != kLogTarget) continue;
      logs.push_back(std::string(base::log_level_name(event.level)) + " " +
                     event.message_with_fields());
    }
    return logs;
  }

  testing::TempDir dir_;
  testing::CompiledWorkspace workspace_;
  base::ManualClock clock_;
  std::stop_source stop_;
  std::shared_ptr<ScriptedLock> lock_ = std::make_shared<ScriptedLock>();
  std::shared_ptr<log::SharedLogStore> log_store_;
};

// Three attempts at a lock held throughout, then the skip in the place of the last waiting row.
TEST_F(SyncTaskTest, HeldLockAttemptsAndTheSkipWriteTheirRows) {
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto outcome = attempt_sync_lock(input("orders"), "holder", attempt, context());
    EXPECT_FALSE(outcome.held);
    EXPECT_FALSE(outcome.error);
  }
  auto skipped = skip_sync(input("orders"), "holder", std::nullopt, clock_);
  EXPECT_EQ(skipped.execution_id, "holder");
  EXPECT_EQ(skipped.asset_name, "orders");
  EXPECT_TRUE(skipped.stages.empty());
  EXPECT_TRUE(skipped.success);
  EXPECT_EQ(lock_->acquire_holders, std::vector<std::string>(3, "holder"));
  for (const auto& ttl : lock_->ttls) EXPECT_EQ(ttl, seconds(7200));
  EXPECT_EQ(lock_rows(), (std::vector<std::string>{"lock_retry_1 waiting holder -",
                                                   "lock_retry_2 waiting holder -",
                                                   "lock_retry_3 skipped holder -"}));
  EXPECT_EQ(reconciler_logs(),
            (std::vector<std::string>{
                "info lock held, waiting sync_ref=orders asset=orders attempt=1 max_attempts=3",
                "info lock held, waiting sync_ref=orders asset=orders attempt=2 max_attempts=3",
                "info lock held, waiting sync_ref=orders asset=orders attempt=3 max_attempts=3",
                "warn skipping sync, lock unavailable asset=orders sync_ref=orders attempts=3"}));
  EXPECT_TRUE(lock_->released_holders.empty());
  EXPECT_FALSE(fs::exists(dir_ / "built"));

  // Attempts cut short by serve's shutdown: the skip takes the number of the last one made, and
  // says it was the shutdown, not the lock.
  fs::remove(dir_ / "state" / "logs.db");
  auto store = log::LogStore::open(dir_ / "state" / "logs.db", dir_ / "state" / "logs");
  ASSERT_TRUE(store.ok());
  log_store_ = std::make_shared<log::SharedLogStore>(std::move(*store));
  (void)attempt_sync_lock(input("orders"), "other", 1, context());
  reconciler_logs();
  (void)skip_sync(input("orders"), "other", 1, clock_);
  EXPECT_EQ(lock_rows(), std::vector<std::string>{"lock_retry_1 skipped other -"});
  EXPECT_EQ(reconciler_logs(),
            std::vector<std::string>{
                "warn skipping sync, shutting down asset=orders sync_ref=orders attempts=1"});
}

TEST_F(SyncTaskTest, TheLockIsReleasedWhateverTheStagesGive) {
  auto done = locked_run(input("orders"));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->success);
  EXPECT_NE(done->execution_id, "holder");
  EXPECT_TRUE(fs::exists(dir_ / "built"));
  EXPECT_EQ(lock_->released_holders, std::vector<std::string>{"holder"});

  auto failed = locked_run(input("failing"));
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->stages.at(0).exit_code, 3);
  EXPECT_EQ(lock_->released_holders.size(), 2u);

  auto timed_out = locked_record(input("slow"), &base::system_clock());
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->to_string(), "sync step 'run' timed out after 1s");
  EXPECT_EQ(lock_->released_holders.size(), 3u);
  // The killed step stays in the record, so that its row is written like any other run's.
  ASSERT_EQ(timed_out.result.stages.size(), 1u);
  EXPECT_EQ(timed_out.result.stages[0].exit_code, -1);
  EXPECT_FALSE(timed_out.result.success);

  // A failed release is a warning and leaves the outcome as it was.
  lock_->fail_release = true;
  testing::take_warning_lines();
  auto released_badly = locked_run(input("orders"));
  ASSERT_TRUE(released_badly.ok());
  EXPECT_TRUE(released_badly->success);
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"vrel_core::runtime::serve::reconciler failed to release "
                                     "sync lock asset_name=orders error=I/O error: bucket "
                                     "unreachable"});
  // No lock row for a lock that was taken.
  EXPECT_TRUE(lock_rows().empty() || lock_rows().front().find("lock_retry") == std::string::npos);
}

TEST_F(SyncTaskTest, FailuresOfALockAttempt) {
  auto unreadable = input("orders");
  unreadable.yaml = "spec: [";
  auto bare = input("bare");
  struct Case {
    const char* name;
    SyncTaskInput input;
    std::deque<storage::StorageResult<bool>> answers;
    bool stopped;
    const char* error_start;
    std::size_t acquires;
  };
  const Case cases[] = {
      {"an unreadable compiled asset",
       unreadable,
       {},
       false,
       "failed to parse compiled asset: ",
       0},
      {"an asset without onDrift", bare, {}, false, "sync spec not defined for asset 'orders'", 0},
      {"a lock back-end that fails",
       input("orders"),
       {base::Err{storage::StorageError::io("disk gone")}},
       false,
       "I/O error: I/O error: disk gone",
       1},
      {"a stop before the attempt",
       input("orders"),
       {true},
       true,
       "I/O error: stopped while waiting for the sync lock of 'orders'",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_->acquire_holders.clear();
    lock_->answers = c.answers;
    stop_ = std::stop_source();
    if (c.stopped) stop_.request_stop();
    auto outcome = attempt_sync_lock(c.input, "holder", 1, context());
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.held);
    EXPECT_TRUE(outcome.error->to_string().starts_with(c.error_start))
        << outcome.error->to_string();
    EXPECT_EQ(lock_->acquire_holders.size(), c.acquires);
    // A failed acquire may have left its record: its own holder id, and only that, is released.
    const bool failed = !c.answers.empty() && !c.answers.front().ok();
    EXPECT_EQ(lock_->released_holders,
              failed ? std::vector<std::string>{"holder"} : std::vector<std::string>{});
    lock_->released_holders.clear();
  }
}

// An attempt waiting on a store that does not answer ends as soon as serve shuts down (not made:
// no row, no error, so the skip counts only the attempts made before) or its task is abandoned.
// A store that failed otherwise as the stop came fails the attempt with its error: only an attempt
// that the stop cut short is the stop's.
TEST_F(SyncTaskTest, AnAttemptThatTheStopCutsEndsAndOneTheStoreFailedFailsWithItsError) {
  struct Case {
    const char* name;
    bool shutdown;
    // What the store answers once the stop comes: none, the stop's cut; or this failure.
    std::optional<std::string> failure;
    // The attempt's error, or none.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"cut at shutdown", true, std::nullopt, std::nullopt},
      {"cut when abandoned", false, std::nullopt,
       "I/O error: stopped while waiting for the sync lock of 'orders'"},
      {"failed at shutdown", true, "AccessDenied", "I/O error: I/O error: AccessDenied"},
      {"failed when abandoned", false, "AccessDenied", "I/O error: I/O error: AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stalled = c.failure ? std::make_shared<testing::StalledLock>(*c.failure)
                             : std::make_shared<testing::StalledLock>();
    auto in = input("orders");
    in.sync_lock = stalled;
    std::stop_source serve_shutdown;
    stop_ = std::stop_source();
    TaskContext waiting = context();
    waiting.shutdown = serve_shutdown.get_token();
    LockAttempt attempt;
    std::atomic<bool> done{false};
    std::thread thread([&] {
      attempt = attempt_sync_lock(in, "holder", 1, waiting);
      done = true;
    });
    EXPECT_TRUE(testing::eventually([&] { return stalled->waiting() == 1; }));
    (c.shutdown ? serve_shutdown : stop_).request_stop();
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
    thread.join();
    EXPECT_FALSE(attempt.held);
    EXPECT_EQ(attempt.error ? std::optional(attempt.error->to_string()) : std::nullopt, c.error);
    if (!c.error) {
      EXPECT_FALSE(attempt.made);
    }
  }
  EXPECT_TRUE(lock_rows().empty());
  EXPECT_TRUE(reconciler_logs().empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::reconciler
