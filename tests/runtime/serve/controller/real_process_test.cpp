// The controller with the real task bodies: Command conditions and sync steps as child
// processes, the local stores and the SQLite log store below serve's state directory. Progress is
// observed through log rows and files only, each wait under the watchdog of `eventually`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/controller/controller_pool.h"
#include "runtime/serve/controller/test_pools.h"
#include "runtime/serve/test_doubles.h"
#include "runtime/serve/workspaces.h"
#include "runtime/status/status.h"
#include "runtime/storage/local.h"
#include "runtime/storage/local_sync_lock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tether.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::eventually;
using testing::kChain;
using testing::orders_workspace;

class RealControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    fs::current_path(dir_.path());
    testing::LogCapture::installed().take();
  }
  void TearDown() override {
    controller_.reset();
    fs::current_path(testing::test_root());
  }

  // `sync_lock`: the lock back-end; a local one below the state directory when none.
  void start(std::string_view resources, reconciler::LockSettings lock = {},
             std::shared_ptr<storage::SyncLock> sync_lock = nullptr) {
    auto workspace = testing::compile_workspace(dir_ / "workspace", resources);
    auto inputs = build_controller_inputs(workspace.graph, workspace.assets);
    ASSERT_EQ(inputs.size(), 1u);
    ControllerArgs args;
    args.input = std::move(inputs[0]);
    args.input.cache_dir = state_ / "cache" / "evaluate";
    if (!sync_lock) sync_lock = std::make_shared<storage::LocalSyncLock>(state_ / "locks");
    args.stores = {std::move(sync_lock),
                   std::make_shared<storage::LocalReadinessStore>(state_ / "readiness"),
                   std::make_shared<storage::LocalSuspendedStore>(state_ / "suspended")};
    auto store = log::LogStore::open(state_ / "logs.db", state_ / "logs");
    ASSERT_TRUE(store.ok());
    args.log_store = std::make_shared<log::SharedLogStore>(std::move(*store));
    args.pools = pools_.handles();
    args.notifications = std::make_shared<notify::NotificationSender>(notifier_, kLogTarget);
    args.shutdown = shutdown_;
    args.settings.default_timeout = duration::Duration::from_secs(60);
    args.settings.lock = lock;
    args.settings.state_dir = state_;
    args.hooks.on_idle = [this](std::optional<base::Clock::MonoTime> deadline) {
      std::lock_guard guard(mutex_);
      idle_deadlines_.push_back(deadline.has_value());
    };
    auto started = pools_.controllers.start(std::move(args));
    ASSERT_TRUE(started.ok());
    controller_ = std::move(*started);
  }

  std::vector<std::string> rows(const std::string& sql) {
    return testing::query_rows(state_ / "logs.db", sql);
  }
  std::vector<std::string> evaluate_rows() {
    return rows("SELECT asset_name, condition_name, result FROM evaluate_logs ORDER BY rowid");
  }
  // "stage status exit_code" of each row of the first sync execution that has rows.
  std::vector<std::string> first_execution_rows() {
    return rows(
        "SELECT stage, sync_type, exit_code FROM sync_logs WHERE execution_id = "
        "(SELECT execution_id FROM sync_logs ORDER BY rowid LIMIT 1) ORDER BY rowid");
  }
  bool logged(const std::string& line) {
    for (const auto& event : testing::LogCapture::installed().take()) {
      seen_logs_.push_back(std::string(base::log_level_name(event.level)) + " " +
                           event.message_with_fields());
    }
    return std::find(seen_logs_.begin(), seen_logs_.end(), line) != seen_logs_.end();
  }

  testing::TempDir dir_;
  const fs::path state_ = dir_ / "state";
  std::shared_ptr<testing::RecordingNotifier> notifier_ =
      std::make_shared<testing::RecordingNotifier>();
  ShutdownSignal shutdown_;
  std::mutex mutex_;
  std::vector<bool> idle_deadlines_;
  std::vector<std::string> seen_logs_;
  testing::TestPools pools_;
  std::unique_ptr<PooledController> controller_;
};

TEST_F(RealControllerTest, AChainOfAssetsConvergesAndTheIdleControllerHasNoTimer) {
  start(kChain);
  // `raw` drifts and syncs; once Ready it asks `mart`, held back until then, to sync.
  ASSERT_TRUE(eventually([&] { return evaluate_rows().size() == 3; }));
  EXPECT_EQ(evaluate_rows(), (std::vector<std::string>{"raw exists Drifted", "raw exists Ready",
                                                       "mart exists Ready"}));
  EXPECT_EQ(rows("SELECT asset_name, stage, exit_code FROM sync_logs ORDER BY rowid"),
            (std::vector<std::string>{"raw run 0", "mart run 0"}));
  EXPECT_TRUE(fs::exists(dir_ / "raw.ready"));
  EXPECT_TRUE(fs::exists(dir_ / "mart.ready"));
  // Caches lie below serve's state directory.
  EXPECT_TRUE(fs::exists(state_ / "cache" / "evaluate" / "mart.json"));
  EXPECT_TRUE(fs::exists(state_ / "cache" / "evaluate" / "mart" / "exists.json"));
  // The task writes its rows before the controller takes its outcome in, and an outcome that
  // arrives once shutdown has begun no longer counts: the save holds `mart` only after this.
  ASSERT_TRUE(eventually([&] { return logged("info evaluated asset=mart ready=true"); }));

  shutdown_.trigger();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(testing::read_file(state_ / "readiness" / "raw.json"), "true");
  EXPECT_EQ(testing::read_file(state_ / "readiness" / "mart.json"), "true");
  // No asset has an interval: every wait of the loop was without a timer.
  std::lock_guard guard(mutex_);
  EXPECT_EQ(idle_deadlines_, std::vector<bool>(idle_deadlines_.size(), false));
}

TEST_F(RealControllerTest, SyncOutcomesAsTheyReachTheLog) {
  struct Case {
    const char* name;
    std::string run_step;
    reconciler::LockSettings lock;
    bool lock_held_elsewhere;
    // Done once this query has a row.
    const char* done_when;
    std::vector<std::string> first_evaluations;
    std::vector<std::string> first_execution;
    const char* log_line;
  };
  const Case cases[] = {
      {"a step that creates the file makes the asset Ready",
       R"({type: Command, args: ["touch", "ready"]})",
       {},
       false,
       "SELECT 1 FROM evaluate_logs WHERE result = 'Ready'",
       {"orders ready Drifted", "orders ready Ready"},
       {"run sync 0"},
       "info sync completed asset=orders success=true"},
      {"a failing step is logged with its exit code and backs off",
       R"({type: Command, args: ["sh", "-c", "exit 3"]})",
       {},
       false,
       "SELECT 1 FROM evaluate_logs LIMIT 1 OFFSET 1",
       {"orders ready Drifted", "orders ready Drifted"},
       {"run sync 3"},
       "info sync completed asset=orders success=false"},
      {"a step past its timeout is killed and its stage is logged as ended by a signal",
       R"({type: Command, args: ["sleep", "30"], timeout: 1s})",
       {},
       false,
       "SELECT 1 FROM evaluate_logs LIMIT 1 OFFSET 1",
       {"orders ready Drifted", "orders ready Drifted"},
       {"run sync -1"},
       "error sync failed asset=orders error=sync step 'run' timed out after 1s"},
      {"a live lock of another holder, three attempts",
       R"({type: Command, args: ["touch", "ready"]})",
       {3600, 0, 3},
       true,
       "SELECT 1 FROM sync_logs WHERE sync_type = 'skipped'",
       {"orders ready Drifted"},
       {"lock_retry_1 waiting -", "lock_retry_2 waiting -", "lock_retry_3 skipped -"},
       "warn skipping sync, lock unavailable asset=orders sync_ref=orders attempts=3"},
      {"a live lock of another holder, no attempt",
       R"({type: Command, args: ["touch", "ready"]})",
       {3600, 0, 0},
       true,
       "SELECT 1 FROM sync_logs WHERE sync_type = 'skipped'",
       {"orders ready Drifted"},
       {"lock_retry_0 skipped -"},
       "warn skipping sync, lock unavailable asset=orders sync_ref=orders attempts=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    fs::create_directories(state_);
    fs::remove(dir_ / "ready");
    seen_logs_.clear();
    notifier_ = std::make_shared<testing::RecordingNotifier>();
    shutdown_ = ShutdownSignal();
    if (c.lock_held_elsewhere) {
      storage::LocalSyncLock other(state_ / "locks");
      ASSERT_TRUE(*other.acquire("orders", std::chrono::hours(1), "another-holder"));
    }
    start(orders_workspace(c.run_step), c.lock);
    ASSERT_TRUE(eventually([&] { return !rows(c.done_when).empty(); }));
    ASSERT_TRUE(eventually([&] { return logged(c.log_line); }));
    // The skip is notified once the controller has taken in the sync's end, which comes after
    // its row and its log line: waited for before the shutdown, which notifies nothing.
    if (c.lock_held_elsewhere) {
      ASSERT_TRUE(eventually([&] { return !notifier_->sent().empty(); }));
    }
    shutdown_.trigger();
    ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
    // An evaluation the shutdown abandoned may still be ending on its pool thread, writing below
    // the state directory that the next case clears.
    ASSERT_TRUE(pools_.evaluations.wait_idle_for(std::chrono::minutes(1)));

    auto evaluations = evaluate_rows();
    ASSERT_GE(evaluations.size(), c.first_evaluations.size());
    evaluations.resize(c.first_evaluations.size());
    EXPECT_EQ(evaluations, c.first_evaluations);
    EXPECT_EQ(first_execution_rows(), c.first_execution);
    // The task never leaves its own lock behind; another holder's stays.
    EXPECT_EQ(fs::exists(state_ / "locks" / "orders.lock"), c.lock_held_elsewhere);
    if (c.lock_held_elsewhere) {
      EXPECT_EQ(notifier_->sent()[0],
                "[vrel] Asset `orders` sync skipped: lock for ref `orders` unavailable after "
                "retries");
    }
  }
}

// A local lock that is found taken over at every renewal once the step has started, so the
// step's lease is lost while it runs.
class TakenOverOnceStarted : public storage::LocalSyncLock {
 public:
  TakenOverOnceStarted(fs::path dir, fs::path started)
      : LocalSyncLock(std::move(dir)), started_(std::move(started)) {}
  storage::StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                        std::string_view holder,
                                        const base::Bound& bound) override {
    if (fs::exists(started_)) return false;
    return LocalSyncLock::do_renew(name, ttl, holder, bound);
  }

 private:
  fs::path started_;
};

TEST_F(RealControllerTest, ASyncThatLostItsLockIsRecordedAndFailed) {
  start(orders_workspace(
            R"({type: Command, args: ["sh", "-c", "echo working; touch started; sleep 300"]})"),
        {3, 900, 1}, std::make_shared<TakenOverOnceStarted>(state_ / "locks", dir_ / "started"));
  // Killed when the lease is lost, the run is recorded with its stage and fails.
  ASSERT_TRUE(eventually([&] {
    return logged(
        "error sync failed asset=orders error=I/O error: sync lock of 'orders' was lost while the "
        "sync ran");
  }));
  shutdown_.trigger();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  ASSERT_TRUE(pools_.evaluations.wait_idle_for(std::chrono::minutes(1)));
  EXPECT_EQ(first_execution_rows(), std::vector<std::string>{"run sync -1"});

  // asset_status shows that run as the asset's last sync, with the output up to the kill.
  auto store = log::LogStore::open(state_ / "logs.db", state_ / "logs");
  ASSERT_TRUE(store.ok());
  auto status =
      status::collect_asset_status("orders", state_ / "cache" / "evaluate", &*store, std::nullopt);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_TRUE(status->last_sync);
  ASSERT_EQ(status->last_sync->size(), 1u);
  const log::SyncLogEntry& row = status->last_sync->front();
  EXPECT_EQ(row.stage, "run");
  EXPECT_EQ(row.exit_code, -1);
  ASSERT_TRUE(row.stdout_path);
  EXPECT_EQ(testing::read_file(*row.stdout_path), "working\n");
}

TEST_F(RealControllerTest, ShutdownWaitsForARunningSyncAndThenSavesReadiness) {
  testing::ChildTether tether;
  start(orders_workspace(R"({type: Command, args: ["sh", "-c", "touch started; )" +
                         tether.shell_loop() + R"(; touch ready"]})"));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); }));
  shutdown_.trigger();
  ASSERT_TRUE(eventually(
      [&] { return logged("info waiting for in-flight sync tasks to finish count=1"); }));
  // The step is still running, so the controller is still draining.
  EXPECT_FALSE(controller_->wait_for(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(fs::exists(state_ / "readiness"));

  tether.release();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_TRUE(fs::exists(dir_ / "ready"));
  // A sync that ends during shutdown is recorded like any other, with its output files, and
  // changes no state.
  EXPECT_EQ(rows("SELECT asset_name, stage, exit_code FROM sync_logs"),
            std::vector<std::string>{"orders run 0"});
  for (const auto& path : rows("SELECT stdout_path FROM sync_logs")) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{"orders ready Drifted"});
  EXPECT_EQ(testing::read_file(state_ / "readiness" / "orders.json"), "false");
  EXPECT_FALSE(fs::exists(state_ / "locks" / "orders.lock"));
}

TEST_F(RealControllerTest, AnEvaluationRunningAtShutdownLeavesNoTrace) {
  testing::ChildTether tether;
  // The condition's program announces itself, then runs until the tether goes.
  const fs::path program = dir_ / "slow-test";
  testing::write_file(program, "#!/bin/sh\ntouch " + (dir_ / "evaluating").string() + "\n" +
                                   tether.shell_loop() + "\ntest \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  start(orders_workspace(R"({type: Command, args: ["true"]})", program.string()));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "evaluating"); }));
  shutdown_.trigger();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(state_ / "cache" / "evaluate" / "orders.json"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
