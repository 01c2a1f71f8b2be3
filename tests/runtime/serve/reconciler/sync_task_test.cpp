// The serve sync task with real `sh` steps, a scripted lock and a recorded sleep: the lock
// attempts and their rows in serve's own log database, the skip, the release on every path.
#include "runtime/serve/reconciler/sync_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/test_doubles.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A lock whose acquire answers come from a script (false once it runs out), recording every
// call.
class ScriptedLock : public storage::SyncLock {
 public:
  std::deque<storage::StorageResult<bool>> answers;
  std::vector<std::string> acquire_holders;
  std::vector<std::chrono::nanoseconds> ttls;
  std::vector<std::string> released_holders;
  bool fail_release = false;

  storage::StorageResult<bool> acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                       std::string_view holder) override {
    EXPECT_EQ(name, "orders");
    acquire_holders.emplace_back(holder);
    ttls.push_back(ttl);
    if (answers.empty()) return false;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  storage::StorageResult<void> release(std::string_view) override {
    ADD_FAILURE() << "a serve sync releases only while it holds the lock";
    return {};
  }
  storage::StorageResult<bool> release_if_held(std::string_view, std::string_view holder) override {
    released_holders.emplace_back(holder);
    if (fail_release) return base::Err{storage::StorageError::io("bucket unreachable")};
    return true;
  }
  storage::StorageResult<bool> renew(std::string_view, std::chrono::nanoseconds, std::string_view,
                                     const storage::CallBound&) override {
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
  }
  void TearDown() override { fs::current_path(testing::test_root()); }

  SyncTaskInput input(const std::string& yaml_of, std::uint32_t max_attempts = 3) {
    return {"orders",       workspace_.assets[yaml_of], duration::Duration::from_secs(60),
            lock_,          {7200, 900, max_attempts},  notifier_,
            dir_ / "state", shutdown_.get_token()};
  }
  // A step's timeout is read on the clock, so a case that needs one to pass runs on the real one.
  SyncOutcome run(const SyncTaskInput& in, const base::Clock* clock = nullptr) {
    TaskContext context{stop_.get_token(), clock != nullptr ? clock : &clock_,
                        [this](std::chrono::nanoseconds length, std::stop_token stop) {
                          sleeps_.push_back(length);
                          if (stop_during_sleep_) stop_.request_stop();
                          if (shut_down_during_sleep_) shutdown_.request_stop();
                          return !stop_during_sleep_ && !stop.stop_requested();
                        }};
    return run_sync_task(in, context);
  }
  // "stage status execution_id" of every lock row, in insertion order.
  std::vector<std::string> lock_rows() {
    return testing::query_rows(dir_ / "state" / "logs.db",
                               "SELECT stage, sync_type, execution_id, exit_code FROM sync_logs "
                               "ORDER BY rowid");
  }

  testing::TempDir dir_;
  testing::CompiledWorkspace workspace_;
  base::ManualClock clock_;
  std::stop_source stop_;
  std::stop_source shutdown_;
  bool stop_during_sleep_ = false;
  bool shut_down_during_sleep_ = false;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::shared_ptr<ScriptedLock> lock_ = std::make_shared<ScriptedLock>();
  std::shared_ptr<testing::RecordingNotifier> notifier_ =
      std::make_shared<testing::RecordingNotifier>();
};

TEST_F(SyncTaskTest, LockAttemptsRowsAndTheSkip) {
  struct Case {
    const char* name;
    std::uint32_t max_attempts;
    std::vector<bool> answers;
    int sleeps;
    // Rows as "stage status", all under the task's holder id.
    std::vector<std::string> rows;
    bool skipped;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"held throughout three attempts",
       3,
       {false, false, false},
       2,
       {"lock_retry_1 waiting", "lock_retry_2 waiting", "lock_retry_3 skipped"},
       true,
       {"info lock held, waiting sync_ref=orders asset=orders attempt=1 max_attempts=3",
        "info lock held, waiting sync_ref=orders asset=orders attempt=2 max_attempts=3",
        "info lock held, waiting sync_ref=orders asset=orders attempt=3 max_attempts=3",
        "warn skipping sync, lock unavailable asset=orders sync_ref=orders attempts=3"}},
      {"no attempt at all",
       0,
       {},
       0,
       {"lock_retry_0 skipped"},
       true,
       {"warn skipping sync, lock unavailable asset=orders sync_ref=orders attempts=0"}},
      {"freed between attempts",
       3,
       {false, true},
       1,
       {"lock_retry_1 waiting"},
       false,
       {"info lock held, waiting sync_ref=orders asset=orders attempt=1 max_attempts=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_ = std::make_shared<ScriptedLock>();
    for (bool answer : c.answers) lock_->answers.emplace_back(answer);
    sleeps_.clear();
    notifier_ = std::make_shared<testing::RecordingNotifier>();
    fs::remove(dir_ / "state" / "logs.db");
    fs::remove(dir_ / "built");

    auto outcome = run(input("orders", c.max_attempts));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_EQ(lock_->acquire_holders.size(), c.answers.size());
    const std::string holder =
        c.answers.empty() ? outcome->execution_id : lock_->acquire_holders[0];
    for (const auto& used : lock_->acquire_holders) EXPECT_EQ(used, holder);
    for (const auto& ttl : lock_->ttls) EXPECT_EQ(ttl, seconds(7200));
    EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>(c.sleeps, seconds(900)));

    std::vector<std::string> want_rows;
    for (const auto& row : c.rows) want_rows.push_back(row + " " + holder + " -");
    EXPECT_EQ(lock_rows(), want_rows);

    std::vector<std::string> logs;
    for (const auto& event : testing::LogCapture::installed().take()) {
      if (event.target != kLogTarget) continue;
      logs.push_back(std::string(base::log_level_name(event.level)) + " " +
                     event.message_with_fields());
    }
    EXPECT_EQ(logs, c.logs);

    if (c.skipped) {
      // A skip is a success without stages under the holder id, and it is notified.
      EXPECT_EQ(outcome->execution_id, holder);
      EXPECT_EQ(outcome->asset_name, "orders");
      EXPECT_TRUE(outcome->stages.empty());
      EXPECT_TRUE(outcome->success);
      EXPECT_TRUE(lock_->released_holders.empty());
      EXPECT_FALSE(fs::exists(dir_ / "built"));
      EXPECT_EQ(notifier_->sent(),
                std::vector<std::string>{"[vrel] Asset `orders` sync skipped: lock for ref "
                                         "`orders` unavailable after retries"});
    } else {
      // Stages ran under an execution id of their own; the lock went back under the holder's.
      EXPECT_NE(outcome->execution_id, holder);
      ASSERT_EQ(outcome->stages.size(), 1u);
      EXPECT_EQ(outcome->stages[0].exit_code, 0);
      EXPECT_TRUE(outcome->success);
      EXPECT_TRUE(fs::exists(dir_ / "built"));
      EXPECT_EQ(lock_->released_holders, std::vector<std::string>{holder});
      EXPECT_TRUE(notifier_->sent().empty());
    }
  }
}

TEST_F(SyncTaskTest, TheLockIsReleasedWhateverTheStagesGive) {
  lock_->answers = {true};
  auto failed = run(input("failing"));
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->stages.at(0).exit_code, 3);
  EXPECT_EQ(lock_->released_holders.size(), 1u);

  lock_->answers = {true};
  auto timed_out = run(input("slow"), &base::system_clock());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().to_string(), "sync step 'run' timed out after 1s");
  EXPECT_EQ(lock_->released_holders.size(), 2u);

  // A failed release is a warning and leaves the outcome as it was.
  lock_->answers = {true};
  lock_->fail_release = true;
  testing::take_warning_lines();
  auto released_badly = run(input("orders"));
  ASSERT_TRUE(released_badly.ok());
  EXPECT_TRUE(released_badly->success);
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"vrel_core::runtime::serve::reconciler failed to release "
                                     "sync lock asset_name=orders error=I/O error: bucket "
                                     "unreachable"});
}

TEST_F(SyncTaskTest, FailuresBeforeAndDuringTheLockAttempts) {
  auto unreadable = input("orders");
  unreadable.yaml = "spec: [";
  auto bare = input("bare");
  struct Case {
    const char* name;
    SyncTaskInput input;
    std::deque<storage::StorageResult<bool>> answers;
    bool stop_in_sleep;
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
      {"a stop during the sleep between attempts",
       input("orders"),
       {false},
       true,
       "I/O error: stopped while waiting for the sync lock of 'orders'",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lock_->acquire_holders.clear();
    lock_->answers = c.answers;
    stop_ = std::stop_source();
    stop_during_sleep_ = c.stop_in_sleep;
    auto outcome = run(c.input);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().to_string().starts_with(c.error_start))
        << outcome.error().to_string();
    EXPECT_EQ(lock_->acquire_holders.size(), c.acquires);
    EXPECT_TRUE(lock_->released_holders.empty());
  }
}

// Serve's shutdown must not wait out the retry intervals (900 s each by default).
TEST_F(SyncTaskTest, AShutdownDuringTheSleepBetweenAttemptsSkipsTheSync) {
  lock_->answers = {false, true};
  shut_down_during_sleep_ = true;
  auto outcome = run(input("orders"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->stages.empty());
  EXPECT_TRUE(outcome->success);
  ASSERT_EQ(lock_->acquire_holders.size(), 1u);
  const std::string& holder = lock_->acquire_holders[0];
  EXPECT_EQ(outcome->execution_id, holder);
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_TRUE(lock_->released_holders.empty());
  EXPECT_FALSE(fs::exists(dir_ / "built"));
  // One row for the skip, in the place of the only waiting row; no message while serve stops.
  EXPECT_EQ(lock_rows(), std::vector<std::string>{"lock_retry_1 skipped " + holder + " -"});
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"vrel_core::runtime::serve::reconciler skipping sync, lock "
                                     "unavailable asset=orders sync_ref=orders attempts=1"});
  EXPECT_TRUE(notifier_->sent().empty());

  // A shutdown already given ends the first sleep at once.
  lock_->acquire_holders.clear();
  lock_->answers = {false};
  shut_down_during_sleep_ = false;
  sleeps_.clear();
  auto again = run(input("orders"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->stages.empty());
  EXPECT_EQ(lock_->acquire_holders.size(), 1u);
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(SyncTaskTest, AFailedNotificationIsAWarning) {
  notifier_->fail(true);
  testing::take_warning_lines();
  auto outcome = run(input("orders", 0));
  ASSERT_TRUE(outcome.ok());
  auto warnings = testing::take_warning_lines();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1],
            "vrel_core::runtime::serve::reconciler notification failed error=slack api error: "
            "unknown");
}

TEST(SleepUnlessStoppedTest, AStopEndsTheSleepAndAnEmptySleepSucceeds) {
  std::stop_source stop;
  EXPECT_TRUE(sleep_unless_stopped(std::chrono::nanoseconds(0), stop.get_token()));
  bool slept = true;
  // An hour on the real clock: only the stop can end it within the test.
  std::thread sleeper(
      [&] { slept = sleep_unless_stopped(std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(slept);
}

}  // namespace
}  // namespace vrel::runtime::serve::reconciler
