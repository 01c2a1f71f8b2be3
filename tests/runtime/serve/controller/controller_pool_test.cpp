// Controllers in turns on a shared pool: many controllers on a few threads, each turn started by
// what reaches its queue or by its timer, a shutdown that waits for a sync never holding up
// the others, and a shutdown that a readiness store which never answers cannot hold up.
#include "runtime/serve/controller/controller_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/thread/fair_pool.h"
#include "base/thread/worker_pool.h"
#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/controller/fake_bodies.h"
#include "runtime/serve/controller/silent_bucket.h"
#include "runtime/serve/memory_suspended_store.h"
#include "runtime/serve/test_doubles.h"
#include "runtime/storage/local.h"
#include "runtime/storage/local_sync_lock.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using base::thread::FairPool;
using base::thread::WorkerPool;
using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using state::AssetEntry;
using testing::eventually;
using testing::FakeBodies;

AssetEvalResult evaluated(const std::string& asset, bool ready) {
  return AssetEvalResult::from_conditions(
      asset,
      {{"c0", "Command", ready ? ConditionStatus::ready() : ConditionStatus::drifted("no")}});
}

sync::result::SyncExecutionResult synced(const std::string& asset) {
  sync::result::StageResult stage;
  stage.stage = sync::result::Stage::kRun;
  stage.exit_code = 0;
  stage.started_at = "2024-05-06T07:08:09+00:00";
  stage.finished_at = "2024-05-06T07:08:10+00:00";
  return {"run-" + asset, asset, sync::result::SyncType::kSync, {stage}, true};
}

std::string name_of(int i) { return "asset_" + std::to_string(i); }

class ControllerPoolTest : public ::testing::Test {
 protected:
  // One controller per asset, the timer of each `interval` when given.
  void start(ControllerPool& pool, int count,
             std::optional<std::chrono::nanoseconds> interval = std::nullopt,
             std::optional<TaskPools> pools = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      const auto yaml = workspace_.assets.find(name_of(i));
      start_group(pool,
                  {AssetEntry{name_of(i), yaml == workspace_.assets.end() ? "" : yaml->second,
                              interval, true, true}},
                  pools);
    }
  }

  // One controller for all of `assets`, its tasks run by `bodies` (the fixture's when null).
  void start_group(ControllerPool& pool, std::vector<AssetEntry> assets,
                   std::optional<TaskPools> pools = std::nullopt, TaskBodies* bodies = nullptr) {
    ControllerArgs args;
    args.input.assets = std::move(assets);
    args.input.cache_dir = dir_ / "cache";
    args.stores = {
        sync_lock_ ? sync_lock_ : std::make_shared<storage::LocalSyncLock>(dir_ / "locks"),
        readiness_store_ ? readiness_store_ : readiness_,
        suspended_store_ ? suspended_store_ : suspended_};
    args.shutdown = shutdown_;
    args.restore_silence = restore_silence_;
    args.settings = settings_;
    args.settings.state_dir = dir_ / "state";
    args.hooks.bodies = bodies != nullptr ? bodies : &bodies_;
    args.pools = pools.value_or(TaskPools{&evaluations_, &syncs_, &readiness_jobs_});
    args.log_store = log_store_;
    args.hooks.clock = clock_;
    auto started = pool.start(std::move(args));
    ASSERT_TRUE(started.ok());
    controllers_.push_back(std::move(*started));
  }

  // `count` assets named `prefix`0, `prefix`1, ... without an interval.
  static std::vector<AssetEntry> group(const std::string& prefix, int count) {
    std::vector<AssetEntry> assets;
    for (int i = 0; i < count; ++i) {
      assets.push_back(AssetEntry{prefix + std::to_string(i), "", std::nullopt, true, true});
    }
    return assets;
  }

  std::vector<std::string> labels(int count, const std::string& prefix) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back(prefix + name_of(i));
    return all;
  }

  // Once the evaluations of the first `count` assets have started, ends each Ready and waits
  // until its controller has taken the outcome in (a shutdown drops those still on their way), so
  // each has a flag to save that differs from what its store held. Takes the log events.
  [[nodiscard]] bool all_evaluated_ready(int count) {
    if (!bodies_.started_are(labels(count, "evaluate "))) return false;
    for (int i = 0; i < count; ++i) {
      bodies_.finish_evaluate(name_of(i), evaluated(name_of(i), true));
    }
    int ready = 0;
    return eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        ready += event.message == "evaluated" ? 1 : 0;
      }
      return ready == count;
    });
  }

  testing::TempDir dir_;
  // Compiled assets for the tests whose syncs take real locks; the others need none.
  testing::CompiledWorkspace workspace_;
  FakeBodies bodies_;
  std::shared_ptr<testing::MemoryReadinessStore> readiness_ =
      std::make_shared<testing::MemoryReadinessStore>();
  std::shared_ptr<testing::MemorySuspendedStore> suspended_ =
      std::make_shared<testing::MemorySuspendedStore>();
  // The controllers' readiness store; readiness_ when null.
  std::shared_ptr<storage::ReadinessStore> readiness_store_;
  // The controllers' suspended store; suspended_ when null.
  std::shared_ptr<storage::SuspendedStore> suspended_store_;
  ControllerSettings settings_;
  // The run's watch of its stores' answers at start-up; none: only the stop ends a start-up read.
  std::shared_ptr<StoreSilence> restore_silence_;
  ShutdownSignal shutdown_;
  // The controllers' lock back-end; a LocalSyncLock in the test's directory when null.
  std::shared_ptr<storage::SyncLock> sync_lock_;
  std::shared_ptr<log::SharedLogStore> log_store_;
  FairPool evaluations_{base::thread::kMaxWorkerThreads};
  WorkerPool syncs_{base::thread::kMaxWorkerThreads};
  WorkerPool readiness_jobs_{kReadinessThreads};
  // The controllers' clock, the pool's too; system_clock() when null.
  const base::Clock* clock_ = nullptr;
  std::vector<std::unique_ptr<PooledController>> controllers_;
};

TEST_F(ControllerPoolTest, ManyControllersConvergeOnTwoThreadsAndAllSaveReadinessAtTheEnd) {
  constexpr int kControllers = 200;
  ControllerPool pool(2);
  start(pool, kControllers);
  testing::LogCapture::installed().take();
  ASSERT_TRUE(all_evaluated_ready(kControllers));

  shutdown_.trigger();
  storage::ReadinessMap all_ready;
  for (int i = 0; i < kControllers; ++i) all_ready.emplace(name_of(i), true);
  for (auto& controller : controllers_) {
    ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(controller->join()));
  }
  EXPECT_EQ(readiness_->flags(), all_ready);
  controllers_.clear();
}

TEST_F(ControllerPoolTest, TheTimerStartsTheNextEvaluation) {
  ControllerPool pool(1);
  start(pool, 1, std::chrono::milliseconds(1));
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0"}));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", true));
  // Nothing but the timer can start the second one.
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0", "evaluate asset_0"}));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", true));
  controllers_.clear();
}

// The timer thread sleeps on the pool's clock: moving a manual clock to the due time is all it
// takes, however far off that time is.
TEST_F(ControllerPoolTest, ATimerFiresWhenItsClockReachesIt) {
  base::ManualClock clock;
  clock_ = &clock;
  ControllerPool pool(1, clock);
  start(pool, 1, std::chrono::hours(1));
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0"}));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", true));
  // The next evaluation is due in an hour; the timer thread sleeps until then.
  const auto due = clock.monotonic() + std::chrono::hours(1);
  ASSERT_TRUE(eventually([&] { return clock.next_wake() == due; }));
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0", "evaluate asset_0"}));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", true));
  controllers_.clear();
}

// One pool thread only: a controller that waits for its sync at shutdown must leave it free.
TEST_F(ControllerPoolTest, AShutdownWaitingForASyncHoldsUpNoOtherController) {
  ControllerPool pool(1);
  start(pool, 2);
  ASSERT_TRUE(bodies_.started_are(labels(2, "evaluate ")));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", false));
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0", "evaluate asset_1", "sync asset_0"}));

  shutdown_.trigger();
  // asset_1's evaluation is abandoned and its controller ends while asset_0's sync still runs.
  ASSERT_TRUE(controllers_[1]->wait_for(std::chrono::minutes(1)));
  EXPECT_FALSE(controllers_[0]->wait_for(std::chrono::milliseconds(0)));

  bodies_.finish_sync("asset_0", synced("asset_0"));
  ASSERT_TRUE(controllers_[0]->wait_for(std::chrono::minutes(1)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(controllers_[0]->join()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(controllers_[1]->join()));
  controllers_.clear();
}

TEST_F(ControllerPoolTest, AbortEndsAControllerThatWaitsForItsSync) {
  ControllerPool pool(1);
  start(pool, 1);
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0"}));
  bodies_.finish_evaluate("asset_0", evaluated("asset_0", false));
  ASSERT_TRUE(bodies_.started_are({"evaluate asset_0", "sync asset_0"}));
  shutdown_.trigger();
  EXPECT_FALSE(controllers_[0]->wait_for(std::chrono::milliseconds(0)));
  controllers_[0]->abort();
  ASSERT_TRUE(controllers_[0]->wait_for(std::chrono::minutes(1)));
  EXPECT_EQ(bodies_.stopped(), std::vector<std::string>{"sync asset_0"});
  controllers_.clear();
}

// Every task pool thread busy with an evaluation that ends only when told to stop, and many
// more controllers than threads: the signal still ends every controller, since no turn waits for
// a pool job and the signal stops every evaluation of the run at once.
TEST_F(ControllerPoolTest, ShutdownEndsEveryControllerWithTheEvaluationPoolFull) {
  constexpr int kControllers = 40;
  FairPool evaluations(4);
  WorkerPool syncs(4);
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations, &syncs, &readiness_jobs_});
    ASSERT_TRUE(eventually([&] { return bodies_.started().size() == 4; }));
    shutdown_.trigger();
    for (auto& controller : controllers_) {
      ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(controller->join()));
    }
    controllers_.clear();
  }
  // The evaluations that ran were told to stop; the queued ones never started: the signal stops
  // the run's work before any controller hears it.
  ASSERT_TRUE(eventually([&] { return bodies_.stopped().size() == 4; }));
  EXPECT_EQ(bodies_.started().size(), 4u);
}

// Evaluations hold their threads as long as they run: one group's many slow ones (assets of one
// controller that end only when the test says so) must leave room for another group's asset,
// which is due every minute and is evaluated each time while the slow ones still run.
TEST_F(ControllerPoolTest, SlowEvaluationsOfOneGroupDoNotStallAnother) {
  base::ManualClock clock;
  clock_ = &clock;
  FairPool evaluations(4);
  WorkerPool syncs(4);
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) bodies_.finish_evaluate("quick", evaluated("quick", true));
  auto slow_started = [&] {
    auto started = bodies_.started();
    return std::count_if(started.begin(), started.end(), [](const std::string& label) {
      return label.starts_with("evaluate slow");
    });
  };
  auto quick_started = [&] {
    auto started = bodies_.started();
    return std::count(started.begin(), started.end(), "evaluate quick");
  };
  {
    ControllerPool pool(2, clock);
    start_group(pool, group("slow", 20), TaskPools{&evaluations, &syncs, &readiness_jobs_});
    ASSERT_TRUE(eventually([&] { return slow_started() >= 3; }));
    start_group(pool, {AssetEntry{"quick", "", std::chrono::minutes(1), true, true}},
                TaskPools{&evaluations, &syncs, &readiness_jobs_});
    for (int round = 1; round <= kRounds; ++round) {
      ASSERT_TRUE(eventually([&] { return quick_started() == round; })) << round;
      // Its evaluation has ended once its timer waits a minute from now.
      const auto due = clock.monotonic() + std::chrono::minutes(1);
      ASSERT_TRUE(eventually([&] { return clock.next_wake() == due; })) << round;
      if (round < kRounds) clock.advance(std::chrono::minutes(1));
    }
    // The slow ones kept their threads all along, and never took the last one.
    EXPECT_EQ(slow_started(), 3);
    EXPECT_EQ(evaluations.waiting(), 17u);
    controllers_.clear();
  }
}

// Far more evaluations than threads across many controllers: every one is evaluated.
TEST_F(ControllerPoolTest, MoreEvaluationsThanThreadsAllComplete) {
  constexpr int kControllers = 12;
  constexpr int kAssets = 5;
  for (int c = 0; c < kControllers; ++c) {
    for (int a = 0; a < kAssets; ++a) {
      const std::string name = "g" + std::to_string(c) + "_" + std::to_string(a);
      bodies_.finish_evaluate(name, evaluated(name, true));
    }
  }
  testing::LogCapture::installed().take();
  FairPool evaluations(4);
  WorkerPool syncs(4);
  {
    ControllerPool pool(2);
    for (int c = 0; c < kControllers; ++c) {
      start_group(pool, group("g" + std::to_string(c) + "_", kAssets),
                  TaskPools{&evaluations, &syncs, &readiness_jobs_});
    }
    int ready = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        ready += event.message == "evaluated" ? 1 : 0;
      }
      return ready == kControllers * kAssets;
    }));
    EXPECT_LE(bodies_.max_running(), 4);
    controllers_.clear();
  }
}

// Evaluations that keep their threads whatever they are told: the shutdown still ends every
// controller, and the evaluations queued behind them end with it, without a thread and without
// ever running.
TEST_F(ControllerPoolTest, ShutdownEndsQueuedEvaluationsWithoutAThread) {
  class Held : public TaskBodies, public testing::Gate {
   public:
    reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput&,
                                         const reconciler::TaskContext&) override {
      ++started;
      pass();
      return {"", "", evaluate::result::EvaluateError::command("held")};
    }
    sync::SyncRunRecord sync(const reconciler::SyncTaskInput&,
                             const reconciler::TaskContext&) override {
      return {{}, sync::error::SyncError::make(sync::error::SyncError::Kind::kIo, "none")};
    }
    std::atomic<int> started = 0;
  };
  constexpr int kControllers = 10;
  constexpr int kAssets = 6;
  Held held;
  FairPool evaluations(4);
  WorkerPool syncs(4);
  struct ReleaseAtEnd {
    Held& held;
    ~ReleaseAtEnd() { held.release(); }
  } release{held};
  {
    ControllerPool pool(2);
    for (int c = 0; c < kControllers; ++c) {
      start_group(pool, group("g" + std::to_string(c) + "_", kAssets),
                  TaskPools{&evaluations, &syncs, &readiness_jobs_}, &held);
    }
    ASSERT_TRUE(eventually(
        [&] { return held.inside() == 4 && evaluations.waiting() == kControllers * kAssets - 4; }));
    shutdown_.trigger();
    for (auto& controller : controllers_) {
      ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(controller->join()));
    }
    EXPECT_EQ(evaluations.waiting(), 0u);
    EXPECT_EQ(held.inside(), 4u);
    controllers_.clear();
  }
  held.release();
  ASSERT_TRUE(evaluations.wait_idle_for(std::chrono::minutes(1)));
  EXPECT_EQ(held.started, 4);
}

// A sync whose lock attempt still waits for a pool thread when the signal comes does not start
// once it finds one: it ends as a skip without an attempt, and only the sync that ran is drained.
TEST_F(ControllerPoolTest, SyncsThatHaveNotReachedTheirLockDoNotStartAfterTheSignal) {
  constexpr int kControllers = 5;
  auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "logs");
  ASSERT_TRUE(store.ok());
  log_store_ = std::make_shared<log::SharedLogStore>(std::move(*store));
  // Only the first asset drifts at first: its sync takes the only sync thread and keeps it.
  bodies_.finish_evaluate(name_of(0), evaluated(name_of(0), false));
  testing::LogCapture::installed().take();
  // A thread for every evaluation: the first asset's must not queue behind the others' (which
  // wait for their verdicts), whichever controller starts first.
  FairPool evaluations(kControllers);
  WorkerPool syncs(1);
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations, &syncs, &readiness_jobs_});
    ASSERT_TRUE(eventually([&] {
      auto started = bodies_.started();
      return std::find(started.begin(), started.end(), "sync " + name_of(0)) != started.end();
    }));
    // The others drift now; their lock attempts wait for the busy thread.
    for (int i = 1; i < kControllers; ++i) {
      bodies_.finish_evaluate(name_of(i), evaluated(name_of(i), false));
    }
    int starting = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        starting += event.message == "starting sync" ? 1 : 0;
      }
      return starting == kControllers;
    }));
    shutdown_.trigger();
    bodies_.finish_sync(name_of(0), synced(name_of(0)));
    for (auto& controller : controllers_) {
      ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(controller->join()));
    }
    controllers_.clear();
  }
  const auto started = bodies_.started();
  EXPECT_EQ(std::count_if(started.begin(), started.end(),
                          [](const std::string& label) { return label.starts_with("sync "); }),
            1);
  EXPECT_EQ(testing::query_rows(dir_ / "logs.db",
                                "SELECT stage, sync_type, COUNT(*) FROM sync_logs GROUP BY 1, 2"),
            (std::vector<std::string>{"lock_retry_0 skipped " + std::to_string(kControllers - 1),
                                      "run sync 1"}));
}

// Syncs whose lock another holder keeps wait for their next attempt on a timer: hundreds of them
// hold no thread, and the shutdown ends them all at once, each with its skipped row.
TEST_F(ControllerPoolTest, SyncsWaitingForTheirLockHoldNoThread) {
  constexpr int kControllers = 200;
  std::vector<std::string> names;
  for (int i = 0; i < kControllers; ++i) names.push_back(name_of(i));
  workspace_ = testing::compile_workspace(dir_ / "workspace", testing::noop_resources(names));
  auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "logs");
  ASSERT_TRUE(store.ok());
  log_store_ = std::make_shared<log::SharedLogStore>(std::move(*store));
  storage::LocalSyncLock other(dir_ / "locks");
  for (int i = 0; i < kControllers; ++i) {
    ASSERT_TRUE(*other.acquire(name_of(i), std::chrono::hours(1), "another-holder"));
    // Drifted at once: every asset asks for its sync.
    bodies_.finish_evaluate(name_of(i), evaluated(name_of(i), false));
  }
  bodies_.real_locks = true;
  const std::size_t before = testing::thread_count();
  FairPool evaluations(4);
  WorkerPool syncs(4);
  WorkerPool readiness_jobs(2);
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations, &syncs, &readiness_jobs});
    auto waiting = [&] {
      return testing::query_rows(dir_ / "logs.db",
                                 "SELECT COUNT(*) FROM sync_logs WHERE sync_type = 'waiting'");
    };
    ASSERT_TRUE(eventually(
        [&] { return waiting() == std::vector<std::string>{std::to_string(kControllers)}; }));
    // Two pools of four, two readiness threads, a starter for each of the three, two controller
    // threads and a timer: nothing per waiting sync.
    EXPECT_LE(testing::thread_count(), before + 16);
    shutdown_.trigger();
    for (auto& controller : controllers_) {
      ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(controller->join()));
    }
    controllers_.clear();
  }
  EXPECT_EQ(testing::query_rows(dir_ / "logs.db",
                                "SELECT stage, sync_type, COUNT(*) FROM sync_logs GROUP BY 1, 2"),
            std::vector<std::string>{"lock_retry_1 skipped " + std::to_string(kControllers)});
  EXPECT_TRUE(bodies_.started().size() == static_cast<std::size_t>(kControllers));
}

// A lock attempt held up by a store that does not answer ends as soon as serve shuts down: the
// controller ends with the sync skipped before any attempt counted, long before the store would
// answer.
TEST_F(ControllerPoolTest, ShutdownEndsALockAttemptWaitingOnAStalledStore) {
  workspace_ = testing::compile_workspace(dir_ / "workspace", testing::noop_resources({"asset_0"}));
  auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "logs");
  ASSERT_TRUE(store.ok());
  log_store_ = std::make_shared<log::SharedLogStore>(std::move(*store));
  auto stalled = std::make_shared<testing::StalledLock>();
  sync_lock_ = stalled;
  bodies_.finish_evaluate(name_of(0), evaluated(name_of(0), false));
  bodies_.real_locks = true;
  {
    ControllerPool pool(1);
    start(pool, 1);
    ASSERT_TRUE(eventually([&] { return stalled->waiting() == 1; }));
    shutdown_.trigger();
    ASSERT_TRUE(controllers_[0]->wait_for(std::chrono::minutes(1)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(controllers_[0]->join()));
    controllers_.clear();
  }
  EXPECT_EQ(testing::query_rows(dir_ / "logs.db", "SELECT stage, sync_type FROM sync_logs"),
            std::vector<std::string>{"lock_retry_0 skipped"});
}

// No flag to read, and flags written to another store.
class SplitReadiness : public storage::ReadinessStore {
 public:
  explicit SplitReadiness(std::shared_ptr<storage::ReadinessStore> writes)
      : writes_(std::move(writes)) {}
  std::string fmt() const override { return "SplitReadiness"; }
  storage::StorageResult<void> do_write_all(const storage::ReadinessMap& flags,
                                            const base::Bound& bound) override {
    return writes_->write_all(flags, bound);
  }
  storage::StorageResult<storage::ReadinessMap> do_read_all(const base::Bound& bound) override {
    return reads_.read_all(bound);
  }
  storage::StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string> assets,
                                                             const base::Bound& bound) override {
    return reads_.read_some(assets, bound);
  }

 private:
  testing::MemoryReadinessStore reads_;
  std::shared_ptr<storage::ReadinessStore> writes_;
};

// A bucket that takes every request and never answers, its request limits an hour off, with far
// more controllers than the pools have threads: readiness restores under way at the signal end
// there, those still waiting for a thread then ask nothing and evaluate nothing, and the saves at
// the end run side by side, each cut short with a warning once the bucket has answered nothing
// for the shutdown limit. Serve's controllers all end well within what one save in turn after
// another would take.
TEST_F(ControllerPoolTest, ABucketThatNeverAnswersHoldsUpNoShutdown) {
  constexpr int kControllers = 64;
  constexpr int kThreads = 2;
  settings_.shutdown_store_limit = std::chrono::seconds(1);
  for (const bool restoring : {true, false}) {
    SCOPED_TRACE(restoring ? "restores under way at the signal" : "saves at the end");
    auto peer = std::make_unique<testing::SilentPeer>();
    ASSERT_TRUE(peer->ok());
    auto bucket = silent_bucket(*peer);
    ASSERT_TRUE(bucket);
    readiness_store_ = restoring ? std::shared_ptr<storage::ReadinessStore>(bucket)
                                 : std::make_shared<SplitReadiness>(bucket);
    testing::LogCapture::installed().take();
    ShutdownSignal shutdown;
    shutdown_ = shutdown;
    bool ended = false;
    // Restoring, as few readiness threads as turn threads; saving, one each.
    WorkerPool readiness_jobs(restoring ? kThreads : kControllers);
    {
      ControllerPool pool(kThreads);
      start(pool, kControllers, std::nullopt, TaskPools{&evaluations_, &syncs_, &readiness_jobs});
      if (restoring) {
        // Both threads wait in a restore; every other controller waits for a thread.
        ASSERT_TRUE(eventually([&] { return peer->requests() == kThreads; }));
      } else {
        // Every controller has its flag to save.
        ASSERT_TRUE(all_evaluated_ready(kControllers));
      }
      shutdown_.trigger();
      const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      ended = std::all_of(controllers_.begin(), controllers_.end(), [&](auto& controller) {
        return controller->wait_for(watchdog - std::chrono::steady_clock::now());
      });
      // Freed by closing their connections, so the test ends either way.
      if (!ended) peer.reset();
      controllers_.clear();
    }
    ASSERT_TRUE(ended) << "the shutdown waited for the silent bucket";
    int unsaved = 0;
    for (const auto& event : testing::LogCapture::installed().take()) {
      unsaved += event.message_with_fields() ==
                         "readiness not saved in time, dropped assets=1 saved=0 error=no answer "
                         "from the store for 1s"
                     ? 1
                     : 0;
    }
    if (restoring) {
      // Those that found a thread only after the signal asked the bucket nothing.
      EXPECT_TRUE(bodies_.started().empty());
      EXPECT_EQ(peer->requests(), static_cast<std::size_t>(kThreads));
      EXPECT_EQ(unsaved, 0);
    } else {
      EXPECT_EQ(unsaved, kControllers);
    }
  }
}

// A bucket that stalls at start-up (it takes every request and never answers, its request limits
// an hour off), with more controllers than the turns and the readiness pool have threads: every
// restore gives up once the run's stores have answered nothing for the limit, those that found no
// thread by then without a request, and every controller evaluates its asset afresh then, instead
// of one restore after another holding every turn thread for its request limit.
TEST_F(ControllerPoolTest, RestoresFromABucketThatStallsEndAtOneSharedStartUpDeadline) {
  constexpr int kControllers = 40;
  constexpr std::size_t kRestoreThreads = 4;
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  auto bucket = silent_bucket(*peer);
  ASSERT_TRUE(bucket);
  readiness_store_ = bucket;
  restore_silence_ = std::make_shared<StoreSilence>(std::chrono::seconds(1));
  testing::LogCapture::installed().take();
  WorkerPool restores(kRestoreThreads);
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations_, &syncs_, &restores});
    const bool evaluated_all = bodies_.started_are(labels(kControllers, "evaluate "));
    // Freed by closing their connections, so the test ends either way.
    if (!evaluated_all) peer.reset();
    controllers_.clear();
    ASSERT_TRUE(evaluated_all) << "the restores held up the first evaluations";
  }
  int given_up = 0;
  for (const auto& event : testing::LogCapture::installed().take()) {
    given_up += event.message == "readiness not restored in time, evaluating afresh" ? 1 : 0;
  }
  EXPECT_EQ(given_up, kControllers);
  EXPECT_LE(peer->requests(), kRestoreThreads) << "a restore that found no thread in time was sent";
}

// More saves than the readiness pool has threads, to a bucket that never answers: those that
// found a thread are cut short once the bucket has answered nothing for the shutdown limit, their
// requests under way (which a bucket may still carry out), and those still waiting for one then
// are dropped as soon as one is free, without a request, so every controller ends by the
// deadline, each save with the warning that counts its flag as not written.
TEST_F(ControllerPoolTest, SavesBeyondTheSavePoolAreDroppedAtTheSharedDeadline) {
  constexpr int kControllers = 8;
  constexpr std::size_t kSaveThreads = 2;
  settings_.shutdown_store_limit = std::chrono::seconds(1);
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  auto bucket = silent_bucket(*peer);
  ASSERT_TRUE(bucket);
  readiness_store_ = std::make_shared<SplitReadiness>(bucket);
  testing::LogCapture::installed().take();
  WorkerPool saves(kSaveThreads);
  bool ended = false;
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations_, &syncs_, &saves});
    ASSERT_TRUE(all_evaluated_ready(kControllers));
    shutdown_.trigger();
    ended = eventually([&] {
      return std::all_of(controllers_.begin(), controllers_.end(), [](auto& controller) {
        return controller->wait_for(std::chrono::nanoseconds(0));
      });
    });
    // Freed by closing their connections, so the test ends either way.
    if (!ended) peer.reset();
    controllers_.clear();
  }
  ASSERT_TRUE(ended) << "a save waited for the silent bucket past the deadline";
  int dropped = 0;
  for (const auto& event : testing::LogCapture::installed().take()) {
    dropped += event.message_with_fields() ==
                       "readiness not saved in time, dropped assets=1 saved=0 error=no answer "
                       "from the store for 1s"
                   ? 1
                   : 0;
  }
  EXPECT_EQ(dropped, kControllers);
  EXPECT_EQ(peer->requests(), kSaveThreads)
      << "a save that found no thread by the deadline was sent";
}

// A readiness store of ordinary speed: every call, read or write, answers after about 30 ms.
class SlowReadiness : public storage::ReadinessStore {
 public:
  explicit SlowReadiness(storage::ReadinessMap flags) : flags_(std::move(flags)) {}
  std::string fmt() const override { return "SlowReadiness"; }
  storage::StorageResult<void> do_write_all(const storage::ReadinessMap& flags,
                                            const base::Bound& bound) override {
    answer_later();
    return flags_.write_all(flags, bound);
  }
  storage::StorageResult<storage::ReadinessMap> do_read_all(const base::Bound& bound) override {
    answer_later();
    return flags_.read_all(bound);
  }
  storage::StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string> assets,
                                                             const base::Bound& bound) override {
    answer_later();
    return flags_.read_some(assets, bound);
  }
  const testing::MemoryReadinessStore& flags() const { return flags_; }

 private:
  // The peer's round trip, not the test's timing: nothing waits for it to pass.
  static void answer_later() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  testing::MemoryReadinessStore flags_;
};

// A connected group of 300 assets, all Ready at the last run, on a store that answers each call in
// about 30 ms (one after another, three times the start-up limit): every flag is restored and no
// asset is evaluated or synced, and at the end, nothing having changed, no flag is written.
TEST_F(ControllerPoolTest, ALargeGroupOnAStoreOfOrdinarySpeedRestoresEveryFlagAndRewritesNone) {
  constexpr int kAssets = 300;
  storage::ReadinessMap all_ready;
  std::vector<AssetEntry> assets;
  for (int i = 0; i < kAssets; ++i) {
    all_ready.emplace(name_of(i), true);
    assets.push_back(AssetEntry{name_of(i), "", std::nullopt, true, true});
  }
  auto store = std::make_shared<SlowReadiness>(all_ready);
  readiness_store_ = store;
  restore_silence_ = std::make_shared<StoreSilence>();
  testing::LogCapture::installed().take();
  {
    ControllerPool pool(2);
    start_group(pool, assets);
    int restored = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        if (event.level <= base::LogLevel::kWarn) ADD_FAILURE() << event.message_with_fields();
        restored +=
            event.message_with_fields() == "restored readiness from previous run count=300" ? 1 : 0;
      }
      return restored == 1;
    }));
    shutdown_.trigger();
    ASSERT_TRUE(controllers_[0]->wait_for(std::chrono::minutes(1)));
    controllers_.clear();
  }
  EXPECT_TRUE(bodies_.started().empty());
  EXPECT_EQ(store->flags().writes(), 0);
  for (const auto& event : testing::LogCapture::installed().take()) {
    EXPECT_GT(event.level, base::LogLevel::kWarn) << event.message_with_fields();
  }
}

// A readiness store whose every answer moves a manual clock on by `step`, as the round trip of a
// store would: the time of the test passes only with the store's answers, however loaded the
// machine. It answers its first `writes` writes and then none: each later write waits until its
// bound passes on its own clock (a watchdog far beyond any wait on a loaded machine answers it with
// an error instead, so a controller that never gives up still lets the test end).
class ClockedReadiness : public storage::ReadinessStore {
 public:
  ClockedReadiness(base::ManualClock& clock, std::chrono::nanoseconds step,
                   storage::ReadinessMap flags = {},
                   std::size_t writes = std::numeric_limits<std::size_t>::max())
      : clock_(&clock), step_(step), flags_(std::move(flags)), answers_(writes) {}

  std::string fmt() const override { return "ClockedReadiness"; }
  storage::StorageResult<void> do_write_all(const storage::ReadinessMap& flags,
                                            const base::Bound& bound) override {
    std::unique_lock lock(mutex_);
    if (auto open = storage::check_bound(bound); !open.ok()) return open;
    if (written_ < answers_) {
      clock_->advance(step_);
      written_ += flags.size();
      return {};
    }
    ++stalled_;
    const auto watchdog = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    base::wait_until(bound.deadline_clock(), changed_, lock,
                     bound.deadline.value_or(base::Clock::MonoTime::max()), bound.stop,
                     [&] { return std::chrono::steady_clock::now() >= watchdog; });
    --stalled_;
    return base::Err{storage::StorageError::io("no answer")};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_all(const base::Bound&) override {
    return storage::ReadinessMap{};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string> assets,
                                                             const base::Bound& bound) override {
    std::lock_guard lock(mutex_);
    if (auto open = storage::check_bound(bound); !open.ok()) return base::Err{open.error()};
    clock_->advance(step_);
    storage::ReadinessMap some;
    for (const auto& asset : assets) {
      if (auto flag = flags_.find(asset); flag != flags_.end()) some.insert(*flag);
    }
    return some;
  }

  std::size_t written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Writes waiting for their bound now.
  int stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

 private:
  base::ManualClock* clock_;
  const std::chrono::nanoseconds step_;
  const storage::ReadinessMap flags_;
  const std::size_t answers_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t written_ = 0;
  int stalled_ = 0;
};

// A group of 400 assets, all Ready at the last run, restored on two threads from a store that
// takes about 30 ms a read (each answer moves the controllers' clock 15 ms, two at a time): the
// read takes 6 s of that clock, longer than the start-up limit, and still restores every flag,
// since the store answers all along. No asset is evaluated, and at the end, nothing having
// changed, no flag is written.
TEST_F(ControllerPoolTest, ARestoreLongerThanTheLimitRestoresEveryFlagWhileTheStoreAnswers) {
  constexpr int kAssets = 400;
  base::ManualClock clock;
  clock_ = &clock;
  const auto began = clock.monotonic();
  storage::ReadinessMap all_ready;
  for (int i = 0; i < kAssets; ++i) all_ready.emplace("a" + std::to_string(i), true);
  auto store = std::make_shared<ClockedReadiness>(clock, std::chrono::milliseconds(15), all_ready);
  readiness_store_ = store;
  restore_silence_ = std::make_shared<StoreSilence>();
  testing::LogCapture::installed().take();
  WorkerPool reads(2);
  bool restored = false;
  {
    ControllerPool pool(2, clock);
    start_group(pool, group("a", kAssets), TaskPools{&evaluations_, &syncs_, &reads});
    bool warned = false;
    EXPECT_TRUE(eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        if (event.level <= base::LogLevel::kWarn) {
          ADD_FAILURE() << event.message_with_fields();
          warned = true;
        }
        restored = restored ||
                   event.message_with_fields() == "restored readiness from previous run count=400";
      }
      return restored || warned;
    }));
    shutdown_.trigger();
    controllers_.clear();
  }
  ASSERT_TRUE(restored);
  EXPECT_GE(clock.monotonic() - began, std::chrono::seconds(6));
  EXPECT_TRUE(bodies_.started().empty());
  EXPECT_EQ(store->written(), 0u);
}

// A group of 1,000 assets, each evaluated Ready, saved at shutdown on two threads to a store whose
// every answer moves the run's shutdown clock on: the save goes on while the store answers, and
// ends once it has answered nothing for the limit, or once the grace period is over however it
// answers, with a warning that counts the flags not written.
TEST_F(ControllerPoolTest, ASaveWritesWhatTheStoreTakesUntilItFallsSilentOrTheGraceIsOver) {
  constexpr int kAssets = 1'000;
  constexpr auto kAll = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    // What each answer moves the clock on, two writes at a time.
    std::chrono::nanoseconds step;
    std::size_t answers;
    std::optional<std::chrono::seconds> grace;
    std::size_t written;
    std::string warning;
  };
  const Case cases[] = {
      // 15 s of store time in all, three times the limit.
      {"a store of ordinary speed (30 ms a write)", std::chrono::milliseconds(15), kAll,
       std::nullopt, kAssets, ""},
      // 6 s of answers, then silence: given up one limit after the last answer.
      {"a store that stops answering part-way", std::chrono::milliseconds(15), 400, std::nullopt,
       400,
       "readiness not saved in time, dropped assets=600 saved=400 error=no answer from the store "
       "for 5s"},
      // An answer every 2 s, well within the limit: ended by the grace period, 20 s after the
      // signal.
      {"a store that answers a write every 4 s", std::chrono::seconds(2), kAll,
       std::chrono::seconds(20), 10,
       "readiness not saved in time, dropped assets=990 saved=10 error=the grace period of 20s "
       "is over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto store =
        std::make_shared<ClockedReadiness>(clock, c.step, storage::ReadinessMap{}, c.answers);
    readiness_store_ = store;
    shutdown_ = ShutdownSignal(clock);
    settings_.shutdown_store_cap = c.grace.value_or(kShutdownStoreCap);
    for (int i = 0; i < kAssets; ++i) {
      bodies_.finish_evaluate("a" + std::to_string(i), evaluated("a" + std::to_string(i), true));
    }
    testing::LogCapture::installed().take();
    WorkerPool saves(2);
    bool evaluated_all = false;
    bool ended = false;
    {
      ControllerPool pool(2);
      start_group(pool, group("a", kAssets), TaskPools{&evaluations_, &syncs_, &saves});
      int ready = 0;
      evaluated_all = eventually([&] {
        for (const auto& event : testing::LogCapture::installed().take()) {
          ready += event.message == "evaluated" ? 1 : 0;
        }
        return ready == kAssets;
      });
      const auto signal = clock.monotonic();
      shutdown_.trigger();
      if (c.answers != kAll) {
        // Both threads wait for an answer, so every answer before has been heard, and the clock
        // stands at the last one.
        EXPECT_TRUE(eventually([&] {
          return store->stalled() == 2 || controllers_[0]->wait_for(std::chrono::nanoseconds(0));
        }));
        EXPECT_GT(clock.monotonic() - signal, kShutdownStoreLimit);
        clock.advance(kShutdownStoreLimit);
      }
      ended = controllers_[0]->wait_for(std::chrono::minutes(1));
      // Frees the writes still waiting, so the test ends either way.
      if (!ended) clock.advance(std::chrono::hours(1));
      controllers_.clear();
    }
    ASSERT_TRUE(evaluated_all);
    ASSERT_TRUE(ended) << "the save did not end";
    EXPECT_EQ(store->written(), c.written);
    std::vector<std::string> warnings;
    for (const auto& event : testing::LogCapture::installed().take()) {
      if (event.level <= base::LogLevel::kWarn) warnings.push_back(event.message_with_fields());
    }
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// Many controllers on a local state directory, each Ready at the last run: every flag is restored,
// with no warning, however the readiness pool's few threads take turns.
TEST_F(ControllerPoolTest, ManyControllersOnALocalStateDirectoryRestoreEveryFlag) {
  constexpr int kControllers = 1'000;
  auto local = std::make_shared<storage::LocalReadinessStore>(dir_ / "readiness");
  storage::ReadinessMap all_ready;
  for (int i = 0; i < kControllers; ++i) all_ready.emplace(name_of(i), true);
  ASSERT_TRUE(local->write_all(all_ready).ok());
  readiness_store_ = local;
  suspended_store_ = std::make_shared<storage::LocalSuspendedStore>(dir_ / "suspended");
  restore_silence_ = std::make_shared<StoreSilence>();
  testing::LogCapture::installed().take();
  WorkerPool readiness(kLocalReadinessThreads);
  {
    ControllerPool pool(2);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations_, &syncs_, &readiness});
    int restored = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& event : testing::LogCapture::installed().take()) {
        if (event.level <= base::LogLevel::kWarn) ADD_FAILURE() << event.message_with_fields();
        restored +=
            event.message_with_fields() == "restored readiness from previous run count=1" ? 1 : 0;
      }
      return restored == kControllers;
    }));
    controllers_.clear();
  }
  EXPECT_TRUE(bodies_.started().empty());
}

// A bucket that never answers, with more controllers than the readiness pool has threads: once it
// has been silent for the limit (moved on the controllers' clock, once), every restore is given up
// and every asset's evaluation is applied without a further wait, while the record read before
// each sync waits for the bucket: no asset whose record is unread is synced, and none holds up a
// turn.
TEST_F(ControllerPoolTest, ASilentBucketDelaysNoEvaluationBeyondOneLimitAndSyncsNoUnreadAsset) {
  constexpr int kControllers = 40;
  constexpr std::size_t kReadThreads = 4;
  base::ManualClock clock;
  clock_ = &clock;
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  auto bucket = silent_bucket(*peer);
  ASSERT_TRUE(bucket);
  readiness_store_ = bucket;
  suspended_store_ = bucket;
  restore_silence_ = std::make_shared<StoreSilence>();
  testing::LogCapture::installed().take();
  WorkerPool reads(kReadThreads);
  bool applied = false;
  {
    ControllerPool pool(2, clock);
    start(pool, kControllers, std::nullopt, TaskPools{&evaluations_, &syncs_, &reads});
    ASSERT_TRUE(eventually([&] { return peer->requests() == kReadThreads; }));
    clock.advance(kStartupRestoreLimit);
    for (auto& controller : controllers_) controller->wake();
    applied = bodies_.started_are(labels(kControllers, "evaluate "));
    if (applied) {
      for (int i = 0; i < kControllers; ++i) {
        bodies_.finish_evaluate(name_of(i), evaluated(name_of(i), false));
      }
      int evaluated_count = 0;
      applied = eventually([&] {
        for (const auto& event : testing::LogCapture::installed().take()) {
          evaluated_count += event.message == "evaluated" ? 1 : 0;
        }
        return evaluated_count == kControllers;
      });
    }
    shutdown_.trigger();
    const bool ended = std::all_of(controllers_.begin(), controllers_.end(), [](auto& controller) {
      return controller->wait_for(std::chrono::minutes(1));
    });
    // Freed by closing their connections, so the test ends either way.
    if (!applied || !ended) peer.reset();
    controllers_.clear();
    EXPECT_TRUE(ended) << "the shutdown waited for the silent bucket";
    // The reads the signal cut short are dropped as the unstarted ones are: the store did not
    // fail them.
    for (const auto& event : testing::LogCapture::installed().take()) {
      EXPECT_NE(event.message, "failed to read suspended flag") << event.message_with_fields();
    }
  }
  ASSERT_TRUE(applied) << "an evaluation waited for the silent bucket";
  for (const auto& label : bodies_.started()) {
    EXPECT_TRUE(label.starts_with("evaluate ")) << label << " started with its record unread";
  }
}

// A suspended store that answers each asset's first record read (the start-up read) at once, and
// holds every later one until its caller's stop, which it then ends as `ends` gives for its asset:
// cut by the stop, or failed by the store as the stop came.
class RecordReadsEndAtTheStop : public testing::MemorySuspendedStore {
 public:
  explicit RecordReadsEndAtTheStop(std::map<std::string, storage::StorageError> ends)
      : ends_(std::move(ends)) {}

  int waiting() const { return waiting_.load(); }

 private:
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) override {
    {
      std::lock_guard lock(mutex_);
      if (read_.insert(std::string(asset)).second) return false;
    }
    ++waiting_;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, bound.stop, std::chrono::minutes(2),
                                           [] { return false; });
    return base::Err{ends_.at(std::string(asset))};
  }

  const std::map<std::string, storage::StorageError> ends_;
  std::mutex mutex_;
  std::set<std::string> read_;
  std::atomic<int> waiting_{0};
};

// A record read under way when serve stops serves a sync that will not start: one that the stop
// cut short is dropped without a word, one that the store failed as the stop came is warned about
// as it failed.
TEST_F(ControllerPoolTest, ARecordReadThatFailedAsServeStoppedIsWarnedAboutOneItCutIsNot) {
  auto store =
      std::make_shared<RecordReadsEndAtTheStop>(std::map<std::string, storage::StorageError>{
          {"asset_0", storage::StorageError::stopped(storage::StorageError::io("cancelled"))},
          {"asset_1", storage::StorageError::io("AccessDenied")}});
  suspended_store_ = store;
  ControllerPool pool(2);
  start(pool, 2);
  ASSERT_TRUE(bodies_.started_are(labels(2, "evaluate ")));
  for (int i = 0; i < 2; ++i) bodies_.finish_evaluate(name_of(i), evaluated(name_of(i), false));
  ASSERT_TRUE(eventually([&] { return store->waiting() == 2; }));
  testing::LogCapture::installed().take();
  shutdown_.trigger();
  for (auto& controller : controllers_) ASSERT_TRUE(controller->wait_for(std::chrono::minutes(1)));
  controllers_.clear();
  std::vector<std::string> failures;
  for (const auto& event : testing::LogCapture::installed().take()) {
    if (event.message == "failed to read suspended flag") {
      failures.push_back(event.message_with_fields());
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{"failed to read suspended flag asset=asset_1 "
                                               "error=I/O error: AccessDenied"});
  // No sync started.
  auto started = bodies_.started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, labels(2, "evaluate "));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
