// The controller loop with fake task bodies and a clock that moves only when the test says so:
// what it starts and when, what it logs, writes and notifies, how it waits, and how it drains.
#include "runtime/serve/controller/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/serve/compiled_workspace.h"
#include "runtime/serve/controller/controller_pool.h"
#include "runtime/serve/controller/fake_bodies.h"
#include "runtime/serve/controller/test_pools.h"
#include "runtime/serve/memory_suspended_store.h"
#include "runtime/serve/reconciler/evaluate_task.h"
#include "runtime/serve/test_doubles.h"
#include "runtime/storage/local_sync_lock.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/granting_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using evaluate::result::EvaluateError;
using state::AssetEntry;
using std::chrono::seconds;
using sync::error::SyncError;
using sync::result::SyncExecutionResult;
using testing::eventually;
using testing::FakeBodies;

// An evaluation of `total` conditions c0, c1, ... of which the first `ready` are Ready.
AssetEvalResult evaluated(const std::string& asset, int ready, int total) {
  std::vector<ConditionResult> conditions;
  for (int i = 0; i < total; ++i) {
    conditions.push_back({"c" + std::to_string(i), "Command",
                          i < ready ? ConditionStatus::ready() : ConditionStatus::drifted("no")});
  }
  return AssetEvalResult::from_conditions(asset, std::move(conditions));
}

// A sync that ran its `run` stage with `exit_code`, under an execution id of its own.
SyncExecutionResult synced(const std::string& asset, int exit_code) {
  static std::atomic<int> runs = 0;
  sync::result::StageResult stage;
  stage.stage = sync::result::Stage::kRun;
  stage.exit_code = exit_code;
  stage.started_at = "2024-05-06T07:08:09+00:00";
  stage.finished_at = "2024-05-06T07:08:10+00:00";
  return {"run-" + std::to_string(++runs),
          asset,
          sync::result::SyncType::kSync,
          {stage},
          exit_code == 0};
}

AssetEntry entry(std::string name, std::optional<int> interval_secs = std::nullopt) {
  AssetEntry asset{std::move(name), "", std::nullopt, true, true};
  if (interval_secs) asset.interval = seconds(*interval_secs);
  return asset;
}

// Each wait of the controller, as the instant its timer fires counted from the test's start
// ("60s"), or "none". The instant, not the time left: a turn that began before the test moved the
// clock may note its wait after the move (the timer thread and a wake-up may both wake the
// controller for one move), and its wait is the one it decided on.
class IdleLog {
 public:
  explicit IdleLog(const base::ManualClock& clock) : start_(clock.monotonic()) {}
  void record(std::optional<base::Clock::MonoTime> deadline) {
    std::lock_guard lock(mutex_);
    waits_.push_back(
        deadline
            ? std::to_string(std::chrono::duration_cast<seconds>(*deadline - start_).count()) + "s"
            : "none");
  }
  std::vector<std::string> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Waits until the controller has waited at least as often as `want` has entries and its waits,
  // with repeats of one wait in a row counted once, are `want` (counted the same way). How often
  // it goes idle between two actions of a test is its own affair (a sync's lock attempt is a
  // turn of its own); which timer it waits for is not.
  [[nodiscard]] ::testing::AssertionResult reached(const std::vector<std::string>& want) const {
    if (eventually([&] {
          auto seen = waits();
          return seen.size() >= want.size() && collapsed(seen) == collapsed(want);
        })) {
      return ::testing::AssertionSuccess();
    }
    std::string seen;
    for (const auto& wait : waits()) seen += " " + wait;
    return ::testing::AssertionFailure() << "the controller waited:" << seen;
  }

 private:
  static std::vector<std::string> collapsed(std::vector<std::string> waits) {
    waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
    return waits;
  }

  const base::Clock::MonoTime start_;
  mutable std::mutex mutex_;
  std::vector<std::string> waits_;
};

// Every condition Ready at once, for the reconciler's real evaluation.
base::Result<std::vector<ConditionResult>, EvaluateError> all_ready(
    std::string_view, std::span<const compile::ResolvedOnDriftEntry> on_drift,
    const evaluate::Connection*, const duration::Duration&, const evaluate::CachedResults&,
    const evaluate::EvalOptions&) {
  std::vector<ConditionResult> results;
  for (const auto& entry : on_drift) {
    for (const auto& condition : entry.conditions) {
      results.push_back({condition.name(), "Command", ConditionStatus::ready()});
    }
  }
  return results;
}

// The reconciler's real evaluation with a stand-in for the conditions: each ends, every one Ready,
// once the test releases it, whatever it was told meanwhile (a condition that ends just after
// the signal). The caches are real.
class GatedEvaluations : public TaskBodies, public testing::Gate {
 public:
  reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                       const reconciler::TaskContext& context) override {
    auto outcome = reconciler::run_evaluate_task(
        input, context,
        [this](std::string_view asset, std::span<const compile::ResolvedOnDriftEntry> on_drift,
               const evaluate::Connection* connection, const duration::Duration& timeout,
               const evaluate::CachedResults& cached, const evaluate::EvalOptions& options) {
          pass();
          return all_ready(asset, on_drift, connection, timeout, cached, options);
        });
    ++returned;
    return outcome;
  }
  sync::SyncRunRecord sync(const reconciler::SyncTaskInput&,
                           const reconciler::TaskContext&) override {
    return {{}, SyncError::make(SyncError::Kind::kIo, "no sync here")};
  }

  std::atomic<int> returned = 0;
};

// Bodies that give the run's signal at a chosen point: an evaluation right after the reconciler's
// real body has written its caches, before the task writes its rows; a sync as its body begins,
// after the task's last look at the signal, before the real steps spawn their first process. An
// evaluation given no signal to give finds its asset drifted at once.
class SignallingBodies : public TaskBodies {
 public:
  SignallingBodies(ShutdownSignal signal, bool in_evaluation)
      : signal_(std::move(signal)), in_evaluation_(in_evaluation) {}

  reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                       const reconciler::TaskContext& context) override {
    if (!in_evaluation_) {
      return {"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:10+00:00",
              AssetEvalResult::from_conditions(
                  input.asset, {{"ok", "Command", ConditionStatus::drifted("no")}})};
    }
    auto outcome = reconciler::run_evaluate_task(input, context, all_ready);
    signal_.trigger();
    return outcome;
  }
  sync::SyncRunRecord sync(const reconciler::SyncTaskInput& input,
                           const reconciler::TaskContext& context) override {
    signal_.trigger();
    return reconciler::run_sync_steps(input, context);
  }

 private:
  ShutdownSignal signal_;
  bool in_evaluation_;
};

// Grants every lock and notes the thread and the deadline of each release. Silent, a release
// waits for an answer that never comes, until its call's bound gives up or the test lets it go.
class LockDouble : public testing::GrantingLock {
 public:
  explicit LockDouble(bool silent = false) : silent_(silent) {}

  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view,
                                         const base::Bound& bound) override {
    std::unique_lock lock(mutex_);
    releases_.push_back({std::string(name), std::this_thread::get_id(), bound.deadline});
    if (!silent_) return true;
    auto let_go = [&] { return let_go_; };
    if (bound.deadline) {
      changed_.wait_until(lock, bound.stop, *bound.deadline, let_go);
    } else {
      changed_.wait(lock, bound.stop, let_go);
    }
    return base::Err{storage::StorageError::io("no answer")};
  }

  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  // The thread that asked for the release of `name`; none when none was asked for.
  std::optional<std::thread::id> released_on(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& release : releases_) {
      if (release.name == name) return release.thread;
    }
    return std::nullopt;
  }
  // The deadline of the first release of `name`; none when it had none or none was asked for.
  std::optional<std::chrono::steady_clock::time_point> release_deadline(
      std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& release : releases_) {
      if (release.name == name) return release.deadline;
    }
    return std::nullopt;
  }

 private:
  struct Release {
    std::string name;
    std::thread::id thread;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  const bool silent_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool let_go_ = false;
  std::vector<Release> releases_;
};

// A readiness store that has no flags and never answers a save: each waits until its call's
// bound gives up or the test lets it go, its deadline noted.
class SilentSaves : public storage::ReadinessStore {
 public:
  std::string fmt() const override { return "SilentSaves"; }
  storage::StorageResult<void> do_write_all(const storage::ReadinessMap&,
                                            const base::Bound& bound) override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(bound.deadline);
    auto let_go = [&] { return let_go_; };
    if (bound.deadline) {
      changed_.wait_until(lock, bound.stop, *bound.deadline, let_go);
    } else {
      changed_.wait(lock, bound.stop, let_go);
    }
    return base::Err{storage::StorageError::io("no answer")};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_all(const base::Bound&) override {
    return storage::ReadinessMap{};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string>,
                                                             const base::Bound&) override {
    return storage::ReadinessMap{};
  }

  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  // The deadline of each save asked for so far.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool let_go_ = false;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines_;
};

// A readiness store that answers its first `answers` reads, each of one flag and every flag true,
// and then stops answering: each later read waits until its call's stop, like a bucket gone
// silent part-way through a restore (a watchdog far beyond any wait on a loaded machine answers
// it with an error instead, so a controller that never stops still lets the test end).
class StallingReadiness : public storage::ReadinessStore {
 public:
  explicit StallingReadiness(std::size_t answers) : answers_(answers) {}

  std::string fmt() const override { return "StallingReadiness"; }
  storage::StorageResult<void> do_write_all(const storage::ReadinessMap&,
                                            const base::Bound&) override {
    return {};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_all(const base::Bound&) override {
    return storage::ReadinessMap{};
  }
  storage::StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string> assets,
                                                             const base::Bound& bound) override {
    std::unique_lock lock(mutex_);
    if (answered_.size() < answers_) {
      storage::ReadinessMap flags;
      for (const auto& asset : assets) {
        answered_.push_back(asset);
        flags.emplace(asset, true);
      }
      return flags;
    }
    ++waiting_;
    never_.wait_for(lock, bound.stop, std::chrono::minutes(2), [] { return false; });
    --waiting_;
    return base::Err{storage::StorageError::io("request cancelled")};
  }

  std::vector<std::string> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // Reads waiting for their stop now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const std::size_t answers_;
  mutable std::mutex mutex_;
  std::condition_variable_any never_;
  std::vector<std::string> answered_;
  int waiting_ = 0;
};

// A suspended store that fails every read until an instant on the test's clock, like a bucket
// that is down for a while, and answers every call from then on, noting when it first answered a
// read.
class RecordsBackAt : public testing::MemorySuspendedStore {
 public:
  RecordsBackAt(const base::Clock& clock, base::Clock::MonoTime back)
      : clock_(clock), back_(back) {}

  std::optional<base::Clock::MonoTime> first_answer() const {
    std::lock_guard lock(mutex_);
    return first_answer_;
  }

 private:
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) override {
    const auto now = clock_.monotonic();
    if (now < back_) return base::Err{StorageError::io("unreachable")};
    {
      std::lock_guard lock(mutex_);
      if (!first_answer_) first_answer_ = now;
    }
    return MemorySuspendedStore::do_exists(asset, bound);
  }

  const base::Clock& clock_;
  const base::Clock::MonoTime back_;
  mutable std::mutex mutex_;
  std::optional<base::Clock::MonoTime> first_answer_;
};

class ControllerTest : public ::testing::Test {
 protected:
  // `task_threads`: the threads of each task pool; `sync_threads` and `sync_queue` narrow the
  // sync pool further.
  explicit ControllerTest(std::size_t task_threads = base::thread::kMaxWorkerThreads,
                          std::size_t sync_threads = base::thread::kMaxWorkerThreads,
                          std::size_t sync_queue = base::thread::kUnboundedQueue)
      : pools_(4, clock_, task_threads, sync_threads, sync_queue) {}

  void SetUp() override { testing::LogCapture::installed().take(); }
  void TearDown() override {
    idle_gate_.release();
    lock_gate_.release();
  }

  void start(std::vector<AssetEntry> assets, std::vector<compile::GraphEdge> edges = {},
             ControllerSettings settings = {}) {
    ControllerArgs args;
    args.input = {std::move(assets), std::move(edges), dir_ / "cache"};
    args.stores = {
        sync_lock_ ? sync_lock_ : std::make_shared<storage::LocalSyncLock>(dir_ / "locks"),
        readiness_store_ ? readiness_store_ : readiness_, suspended_};
    auto store = log::LogStore::open(dir_ / "logs.db", dir_ / "logs");
    ASSERT_TRUE(store.ok());
    args.log_store = std::make_shared<log::SharedLogStore>(std::move(*store));
    args.pools = pools_.handles();
    args.notifications = std::make_shared<notify::NotificationSender>(notifier_, kLogTarget);
    args.shutdown = shutdown_;
    args.restore_silence = restore_silence_;
    settings.state_dir = dir_ / "state";
    args.settings = settings;
    args.hooks = {&clock_, task_bodies_, [this](auto deadline) {
                    idle_.record(deadline);
                    if (hold_idle_) idle_gate_.pass();
                  }};
    auto started = pools_.controllers.start(std::move(args));
    ASSERT_TRUE(started.ok());
    controller_ = std::move(*started);
  }

  // Starts one compiled asset "s" and lets its evaluation end drifted, so its sync starts.
  void start_syncing_s(const ControllerSettings& settings) {
    auto workspace = testing::compile_workspace(dir_ / "workspace", testing::noop_resources({"s"}));
    AssetEntry s = entry("s");
    s.yaml = workspace.assets["s"];
    ASSERT_NO_FATAL_FAILURE(start({s}, {}, settings));
    ASSERT_TRUE(bodies_.started_are({"evaluate s"}));
    bodies_.finish_evaluate("s", evaluated("s", 0, 1));
    ASSERT_TRUE(bodies_.started_are({"evaluate s", "sync s"}));
  }

  ControllerEnd stop() {
    shutdown_.trigger();
    return controller_->join();
  }

  std::vector<std::string> rows(const char* sql) {
    return testing::query_rows(dir_ / "logs.db", sql);
  }
  std::vector<std::string> evaluate_rows() {
    return rows("SELECT asset_name, condition_name, result FROM evaluate_logs ORDER BY rowid");
  }
  std::vector<std::string> sync_rows() {
    return rows("SELECT asset_name, stage, exit_code FROM sync_logs ORDER BY rowid");
  }
  // sync_rows, sorted: rows of syncs that end together come in any order.
  std::vector<std::string> sorted_sync_rows() {
    auto all = sync_rows();
    std::sort(all.begin(), all.end());
    return all;
  }
  // Waits (under the watchdog) until the controller has taken in every event posted before the
  // call: two waits of its own after a wake-up each, so the second comes from a turn that began
  // after the call and found its queue empty.
  [[nodiscard]] bool settled() {
    for (int i = 0; i < 2; ++i) {
      const std::size_t waits = idle_.waits().size();
      controller_->wake();
      if (!eventually([&] { return idle_.waits().size() > waits; })) return false;
    }
    return true;
  }
  // Waits (under the watchdog) until `line` is among the serve events; the events looked at are
  // taken from the capture.
  [[nodiscard]] bool logged(const std::string& line) {
    return eventually([&] {
      for (auto& seen : serve_logs()) seen_logs_.push_back(std::move(seen));
      return std::find(seen_logs_.begin(), seen_logs_.end(), line) != seen_logs_.end();
    });
  }
  // A line that begins with `prefix`, for lines whose end depends on the order of other threads.
  [[nodiscard]] bool logged_starting(const std::string& prefix) {
    return eventually([&] {
      for (auto& seen : serve_logs()) seen_logs_.push_back(std::move(seen));
      return std::any_of(seen_logs_.begin(), seen_logs_.end(),
                         [&](const std::string& seen) { return seen.starts_with(prefix); });
    });
  }
  // The events of the controller's, the state machine's and the task bodies' modules.
  std::vector<std::string> serve_logs() {
    std::vector<std::string> lines;
    for (const auto& event : testing::LogCapture::installed().take()) {
      if (!event.target.starts_with("vrel_core::runtime::serve")) continue;
      lines.push_back(std::string(base::log_level_name(event.level)) + " " +
                      event.message_with_fields());
    }
    return lines;
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  FakeBodies bodies_;
  GatedEvaluations gated_;
  // The bodies of the controller's tasks.
  TaskBodies* task_bodies_ = &bodies_;
  IdleLog idle_{clock_};
  // When set, each wait of the controller holds its turn in idle_gate_ until the gate is
  // released (at the latest when the test ends), as a loaded machine may hold a turn thread.
  std::atomic<bool> hold_idle_{false};
  testing::Gate idle_gate_;
  // Holds the lock attempts of the assets a test maps to it in bodies_.lock_gates until the test
  // releases it (at the latest when the test ends, so no attempt outlives it held).
  testing::Gate lock_gate_;
  std::shared_ptr<testing::MemoryReadinessStore> readiness_ =
      std::make_shared<testing::MemoryReadinessStore>();
  // The controller's readiness store; readiness_ when null.
  std::shared_ptr<storage::ReadinessStore> readiness_store_;
  std::shared_ptr<testing::MemorySuspendedStore> suspended_ =
      std::make_shared<testing::MemorySuspendedStore>();
  // The run's watch of its stores' answers at start-up, on clock_; none: only the stop ends the
  // start-up read.
  std::shared_ptr<StoreSilence> restore_silence_;
  std::shared_ptr<testing::RecordingNotifier> notifier_ =
      std::make_shared<testing::RecordingNotifier>();
  ShutdownSignal shutdown_;
  // The run's sync lock; a local one below dir_ when null.
  std::shared_ptr<storage::SyncLock> sync_lock_;
  std::vector<std::string> seen_logs_;
  testing::TestPools pools_;
  // Last: stopped and joined before anything it uses goes.
  std::unique_ptr<PooledController> controller_;
};

TEST_F(ControllerTest, ReadinessFlowsDownstreamThroughSyncsAndIsSavedAtTheEnd) {
  start({entry("a"), entry("up")}, {{"up", "a"}});
  // `a` waits for its upstream.
  ASSERT_TRUE(bodies_.started_are({"evaluate up"}));
  ASSERT_TRUE(idle_.reached({"none"}));

  // `up` turns Ready: `a` is asked to sync.
  bodies_.finish_evaluate("up", evaluated("up", 1, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate up", "sync a"}));
  ASSERT_TRUE(idle_.reached({"none", "none"}));

  // The sync's own evaluation runs without cached results.
  bodies_.finish_sync("a", synced("a", 0));
  ASSERT_TRUE(bodies_.started_are({"evaluate up", "sync a", "evaluate a after sync"}));
  ASSERT_TRUE(idle_.reached({"none", "none", "none"}));

  bodies_.finish_evaluate("a", evaluated("a", 1, 1));
  // The task writes its row before it posts its end: the state has taken the end in once it logs
  // it, and only then is the test done with the run (the waits above count wake-ups, which
  // other turns make too).
  ASSERT_TRUE(logged("info evaluated asset=a ready=true"));
  EXPECT_EQ(evaluate_rows(), (std::vector<std::string>{"up c0 Ready", "a c0 Ready"}));
  EXPECT_EQ(sync_rows(), std::vector<std::string>{"a run 0"});
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT evaluation_id) FROM evaluate_logs"),
            std::vector<std::string>{"2"});

  ASSERT_TRUE(std::holds_alternative<std::monostate>(stop()));
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"a", true}, {"up", true}}));
  EXPECT_TRUE(notifier_->sent().empty());
  EXPECT_EQ(serve_logs(), std::vector<std::string>{"info shutting down controller"});
  EXPECT_TRUE(logged("info starting sync asset=a"));
}

// A store that stops answering part-way through the start-up read: once it has answered nothing
// for the limit (on the controller's clock), the read is given up, every flag it read is kept,
// and only the assets whose flags it had not read are evaluated.
TEST_F(ControllerTest, ARestoreGivenUpKeepsEveryFlagItRead) {
  auto store = std::make_shared<StallingReadiness>(4);
  readiness_store_ = store;
  restore_silence_ = std::make_shared<StoreSilence>(seconds(5));
  std::vector<AssetEntry> assets;
  for (int i = 0; i < 10; ++i) assets.push_back(entry("a" + std::to_string(i)));
  start(assets);
  ASSERT_TRUE(eventually([&] { return store->waiting() == 6; }));
  EXPECT_TRUE(bodies_.started().empty());
  // Moved on until the read is given up: a read whose answer is heard only after a move (a
  // record's, or a flag's whose thread had not yet told the silence) puts the silence one limit
  // past that move, and the next move reaches it.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(seconds(5));
    controller_->wake();
    return !bodies_.started().empty();
  }));
  const std::vector<std::string> answered = store->answered();
  ASSERT_EQ(answered.size(), 4u);
  std::vector<std::string> afresh;
  for (const auto& asset : assets) {
    if (std::find(answered.begin(), answered.end(), asset.name) == answered.end()) {
      afresh.push_back("evaluate " + asset.name);
    }
  }
  ASSERT_TRUE(bodies_.started_are(afresh));
  EXPECT_TRUE(logged("info restored readiness from previous run count=4"));
  EXPECT_TRUE(
      logged("warn readiness not restored in time, evaluating afresh assets=6 "
             "error=no answer from the store for 5s"));
  // The reads under way were ended, not left to the store.
  EXPECT_TRUE(eventually([&] { return store->waiting() == 0; }));
}

// A record written while serve runs (halt, another controller) is read before each sync: the
// asset is not synced while it has one, and is again once it is gone (resume).
TEST_F(ControllerTest, ARecordWrittenWhileServeRunsHoldsItsAssetsSyncsUntilItGoes) {
  start({entry("x", 60)});
  ASSERT_TRUE(bodies_.started_are({"evaluate x"}));
  ASSERT_TRUE(suspended_->write({"x", "manual halt", "t", std::nullopt}).ok());
  bodies_.finish_evaluate("x", evaluated("x", 0, 1));
  ASSERT_TRUE(logged("info evaluated asset=x ready=false"));
  // The read has come back once the readiness pool is idle, and been taken in once settled.
  ASSERT_TRUE(pools_.readiness.wait_idle_for(std::chrono::minutes(1)));
  ASSERT_TRUE(settled());
  EXPECT_EQ(bodies_.started(), std::vector<std::string>{"evaluate x"});

  ASSERT_TRUE(suspended_->remove("x").ok());
  clock_.advance(seconds(60));
  controller_->wake();
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "evaluate x"}));
  bodies_.finish_evaluate("x", evaluated("x", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "evaluate x", "sync x"}));
}

// A store that is down far longer than the whole schedule of record reads: the asset, which has
// no interval and so no later evaluation to ask for its sync again, syncs once the store answers,
// its record read within one pause of the store's return, and the warning that its sync waits
// comes once.
TEST_F(ControllerTest, AnAssetWhoseRecordCouldNotBeReadSyncsOnceTheStoreAnswersAgain) {
  const auto back = clock_.monotonic() + std::chrono::minutes(5);
  auto store = std::make_shared<RecordsBackAt>(clock_, back);
  suspended_ = store;
  start({entry("x")});
  ASSERT_TRUE(bodies_.started_are({"evaluate x"}));
  bodies_.finish_evaluate("x", evaluated("x", 0, 1));
  ASSERT_TRUE(logged("warn failed to read suspended flag asset=x error=I/O error: unreachable"));
  // Every pause is a multiple of 5 s: the clock moves on 5 s at a time, each time once the
  // controller has asked the store what was due and taken in its answer.
  while (!store->first_answer() && clock_.monotonic() < back + std::chrono::minutes(1)) {
    ASSERT_TRUE(settled());
    ASSERT_TRUE(pools_.readiness.wait_idle_for(std::chrono::minutes(1)));
    ASSERT_TRUE(settled());
    clock_.advance(seconds(5));
  }
  ASSERT_TRUE(store->first_answer()) << "the record was not read again after the outage";
  EXPECT_LE(*store->first_answer() - back, seconds(40));
  controller_->wake();
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x"}));
  for (auto& line : serve_logs()) seen_logs_.push_back(std::move(line));
  auto count = [&](const std::string& line) {
    return std::count(seen_logs_.begin(), seen_logs_.end(), line);
  };
  EXPECT_EQ(count("warn sync not started: suspended flag not read asset=x attempts=5"), 1);
  EXPECT_EQ(count("warn failed to read suspended flag asset=x error=I/O error: unreachable"), 5);
  EXPECT_GT(count("debug failed to read suspended flag asset=x error=I/O error: unreachable"), 0);
  bodies_.finish_sync("x", synced("x", 0));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x", "evaluate x after sync"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stop()));
}

TEST_F(ControllerTest, FailedEvaluationsAndSuspensionsAreNotified) {
  start({entry("x", 60)});
  ASSERT_TRUE(bodies_.started_are({"evaluate x"}));

  // An error writes no row, is notified and asks for a sync.
  bodies_.finish_evaluate("x", EvaluateError::command("boom"));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x"}));
  ASSERT_TRUE(eventually([&] { return notifier_->sent().size() == 1; }));
  EXPECT_EQ(notifier_->sent()[0], "[vrel] Asset `x` evaluation failed: command error: boom");
  EXPECT_TRUE(evaluate_rows().empty());

  // Two of three conditions Ready after the first sync: a failed run, backed off.
  bodies_.finish_sync("x", synced("x", 0));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x", "evaluate x after sync"}));
  const std::size_t waits = idle_.waits().size();
  bodies_.finish_evaluate("x", evaluated("x", 2, 3));
  // The outcome has been applied once the loop waits for the asset's next due instant again
  // (while it evaluates, the asset arms no timer).
  ASSERT_TRUE(eventually([&] {
    auto seen = idle_.waits();
    return seen.size() > waits && seen.back() == "60s";
  }));
  // Due again after its interval, and out of its backoff by then: a second sync, after which
  // only one condition is Ready: suspended.
  clock_.advance(seconds(60));
  controller_->wake();
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x", "evaluate x after sync", "evaluate x"}));
  bodies_.finish_evaluate("x", evaluated("x", 2, 3));
  ASSERT_TRUE(bodies_.started_are(
      {"evaluate x", "sync x", "evaluate x after sync", "evaluate x", "sync x"}));
  bodies_.finish_sync("x", synced("x", 0));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "sync x", "evaluate x after sync", "evaluate x",
                                   "sync x", "evaluate x after sync"}));
  bodies_.finish_evaluate("x", evaluated("x", 1, 3));
  ASSERT_TRUE(eventually([&] { return notifier_->sent().size() == 2; }));
  EXPECT_EQ(notifier_->sent()[1],
            "[vrel] Asset `x` suspended: degradation after sync: ready conditions 2 \u2192 1");

  stop();
  EXPECT_EQ(suspended_->records.at("x").reason,
            "degradation after sync: ready conditions 2 \u2192 1");
  EXPECT_EQ(sync_rows(), (std::vector<std::string>{"x run 0", "x run 0"}));
}

TEST_F(ControllerTest, TheEvaluateLimitHoldsBackTheRest) {
  ControllerSettings settings;
  settings.max_evaluate_concurrency = 1;
  start({entry("a"), entry("b"), entry("c")}, {}, settings);
  ASSERT_TRUE(bodies_.started_are({"evaluate a"}));
  ASSERT_TRUE(idle_.reached({"none"}));
  bodies_.finish_evaluate("a", evaluated("a", 1, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate a", "evaluate b"}));
  bodies_.finish_evaluate("b", evaluated("b", 1, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate a", "evaluate b", "evaluate c"}));
  EXPECT_EQ(bodies_.max_running(), 1);
  stop();
  EXPECT_TRUE(
      eventually([&] { return bodies_.stopped() == std::vector<std::string>{"evaluate c"}; }));
}

TEST_F(ControllerTest, WithoutALimitEveryQueuedEvaluationStartsAtOnce) {
  start({entry("a"), entry("b"), entry("c")});
  ASSERT_TRUE(bodies_.started_are({"evaluate a", "evaluate b", "evaluate c"}));
  ASSERT_TRUE(idle_.reached({"none"}));
  EXPECT_EQ(bodies_.max_running(), 3);
}

TEST_F(ControllerTest, AssetsOnOneDuckDbConnectionNeverRunTogether) {
  auto workspace =
      testing::compile_workspace(dir_ / "workspace", testing::noop_resources({"a", "b"}, true));
  auto with_yaml = [&](const char* name) {
    AssetEntry asset = entry(name);
    asset.yaml = workspace.assets[name];
    return asset;
  };
  start({with_yaml("a"), with_yaml("b")});
  // Both evaluations start and the first to end Drifted asks for a sync; whichever order the
  // connection's one permit goes round in, each body starts only after the one before it ended.
  // The third body is left running.
  std::string drifted;
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(eventually([&] { return bodies_.started().size() >= n; }));
    const std::string label = bodies_.started()[n - 1];
    EXPECT_EQ(bodies_.started().size(), n);
    if (label.starts_with("sync ")) {
      bodies_.finish_sync(drifted, synced(drifted, 0));
    } else if (drifted.empty()) {
      drifted = label.substr(std::string("evaluate ").size());
      bodies_.finish_evaluate(drifted, evaluated(drifted, 0, 1));
    } else {
      const std::string ready = label.substr(std::string("evaluate ").size());
      bodies_.finish_evaluate(ready, evaluated(ready, 1, 1));
    }
  }
  ASSERT_TRUE(bodies_.started_are({"evaluate a", "evaluate b", "sync " + drifted}));
  EXPECT_EQ(bodies_.max_running(), 1);
}

TEST_F(ControllerTest, TheTimerWakesTheLoopOnlyForAssetsThatWaitForIt) {
  readiness_ = std::make_shared<testing::MemoryReadinessStore>(
      storage::ReadinessMap{{"t", true}, {"up", false}});
  // `t` was Ready before and is due every minute; `held` waits for `up`, which never ends its
  // first evaluation in this test. The waits are instants from the start.
  start({entry("held", 90), entry("t", 60), entry("up")}, {{"up", "held"}});
  ASSERT_TRUE(bodies_.started_are({"evaluate up"}));
  ASSERT_TRUE(idle_.reached({"60s"}));
  EXPECT_EQ(serve_logs()[0], "info restored readiness from previous run count=1");

  // Due: `t` is evaluated, and arms no timer while it is.
  clock_.advance(seconds(60));
  controller_->wake();
  ASSERT_TRUE(bodies_.started_are({"evaluate up", "evaluate t"}));
  ASSERT_TRUE(idle_.reached({"60s", "90s"}));

  // `held` is due but its upstream is not Ready: re-armed and out of the timer.
  clock_.advance(seconds(30));
  controller_->wake();
  ASSERT_TRUE(idle_.reached({"60s", "90s", "none"}));
  auto logs = serve_logs();
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "debug evaluate skipped: upstream not ready asset=held"),
      logs.end());

  // `t` is due again a minute after its evaluation ended.
  bodies_.finish_evaluate("t", evaluated("t", 1, 1));
  ASSERT_TRUE(idle_.reached({"60s", "90s", "none", "150s"}));
  // A wake-up before anything is due starts nothing: the loop looks and waits for `t` again.
  clock_.advance(seconds(10));
  ASSERT_TRUE(settled());
  EXPECT_EQ(idle_.waits().back(), "150s");

  // Once an evaluation has ended, the held-back asset waits for its re-armed instant again: while
  // `t` evaluates, the loop waits for `held` alone.
  bodies_.finish_evaluate("up", evaluated("up", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate up", "evaluate t", "sync up"}));
  clock_.advance(seconds(50));
  controller_->wake();
  ASSERT_TRUE(bodies_.started_are({"evaluate up", "evaluate t", "sync up", "evaluate t"}));
  ASSERT_TRUE(idle_.reached({"60s", "90s", "none", "150s", "180s"}));
  bodies_.finish_sync("up", synced("up", 0));
  stop();
}

TEST_F(ControllerTest, ShutdownAbandonsEvaluationsAndWaitsForSyncs) {
  start({entry("e"), entry("s")});
  ASSERT_TRUE(bodies_.started_are({"evaluate e", "evaluate s"}));
  // The loop has gone idle before the outcome arrives, so it waits once per step below.
  ASSERT_TRUE(idle_.reached({"none"}));
  bodies_.finish_evaluate("s", evaluated("s", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate e", "evaluate s", "sync s"}));
  ASSERT_TRUE(idle_.reached({"none", "none"}));
  serve_logs();

  shutdown_.trigger();
  // The evaluation is told to stop; the sync still runs, so the controller has not ended.
  ASSERT_TRUE(eventually([&] { return bodies_.stopped().size() == 1; }));
  EXPECT_EQ(bodies_.stopped(), std::vector<std::string>{"evaluate e"});
  EXPECT_FALSE(controller_->wait_for(std::chrono::nanoseconds(0)));
  EXPECT_EQ(readiness_->writes(), 0);

  bodies_.finish_sync("s", SyncError::step_timeout("run", 5));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(serve_logs(), (std::vector<std::string>{
                              "info shutting down controller",
                              "info waiting for in-flight sync tasks to finish count=1",
                              "error sync failed during shutdown asset=s error=sync step 'run' "
                              "timed out after 5s",
                          }));
  // Nothing of the abandoned evaluation and no row of the drained sync; readiness is saved.
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{"s c0 Drifted"});
  EXPECT_TRUE(sync_rows().empty());
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"s", false}}));
}

TEST_F(ControllerTest, AnEvaluationEndingBeforeTheControllerHearsTheSignalIsNotApplied) {
  // Called before the controller's own subscription: the signal is given, the controller has not
  // heard it yet, and its evaluation fails meanwhile: its task has posted its end once the
  // evaluation pool holds no job.
  auto first = shutdown_.subscribe([&] {
    bodies_.finish_evaluate("e", EvaluateError::command("failed after the signal"));
    EXPECT_TRUE(pools_.evaluations.wait_idle_for(std::chrono::minutes(1)));
  });
  start({entry("e")});
  ASSERT_TRUE(bodies_.started_are({"evaluate e"}));
  ASSERT_TRUE(idle_.reached({"none"}));
  serve_logs();

  ASSERT_TRUE(std::holds_alternative<std::monostate>(stop()));
  EXPECT_EQ(serve_logs(), std::vector<std::string>{"info shutting down controller"});
  EXPECT_EQ(notifier_->sent(), std::vector<std::string>{});
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{});
}

// The signal reaches each controller's evaluations in turn: one whose conditions end after the
// run's signal, before its controller has heard it, writes neither cache, so nothing reports an
// evaluation that left no row.
TEST_F(ControllerTest, AnEvaluationEndingAfterTheSignalWritesNoCache) {
  auto workspace = testing::compile_workspace(dir_ / "workspace", testing::noop_resources({"a"}));
  task_bodies_ = &gated_;
  struct ReleaseAtEnd {
    GatedEvaluations& gated;
    ~ReleaseAtEnd() { gated.release(); }
  } release{gated_};
  // Subscribed before the controller: the signal has been given and this controller has not
  // heard it yet while the evaluation ends.
  auto first = shutdown_.subscribe([&] {
    gated_.release();
    (void)eventually([&] { return gated_.returned == 1; });
  });
  AssetEntry a = entry("a");
  a.yaml = workspace.assets["a"];
  start({a});
  ASSERT_TRUE(eventually([&] { return gated_.inside() == 1; }));

  ASSERT_TRUE(std::holds_alternative<std::monostate>(stop()));
  EXPECT_EQ(gated_.returned, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache" / "a.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "cache" / "evaluate" / "a"));
  EXPECT_TRUE(evaluate_rows().empty());
  EXPECT_EQ(readiness_->flags(), storage::ReadinessMap{});
}

// An evaluation that wrote its caches before the signal gets its rows too, however soon after
// the signal its task looks again: the body's one decision holds for both.
TEST_F(ControllerTest, AnEvaluationRecordedBeforeTheSignalKeepsCacheAndRowsTogether) {
  auto workspace = testing::compile_workspace(dir_ / "workspace", testing::noop_resources({"a"}));
  SignallingBodies bodies(shutdown_, true);
  task_bodies_ = &bodies;
  AssetEntry a = entry("a");
  a.yaml = workspace.assets["a"];
  start({a});

  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  // The controller waits for no evaluation: the task writes the rows in its own time.
  EXPECT_TRUE(eventually([&] { return !evaluate_rows().empty(); }));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache" / "a.json"));
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{"a ok Ready"});
}

// An evaluation that ended before the signal, its row written, whose end the controller takes in
// only after it (its turns held meanwhile, as on a loaded machine): the flag saved agrees with
// the row, and nothing else follows from it.
TEST_F(ControllerTest, AnEvaluationThatEndedBeforeTheSignalKeepsItsFlagHoweverLateItIsTakenIn) {
  start({entry("a")});
  ASSERT_TRUE(bodies_.started_are({"evaluate a"}));
  hold_idle_ = true;
  controller_->wake();
  ASSERT_TRUE(eventually([&] { return idle_gate_.inside() == 1; }));
  bodies_.finish_evaluate("a", evaluated("a", 1, 1));
  ASSERT_TRUE(pools_.evaluations.wait_idle_for(std::chrono::minutes(1)));
  shutdown_.trigger();
  idle_gate_.release();

  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(evaluate_rows(), std::vector<std::string>{"a c0 Ready"});
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"a", true}}));
}

TEST_F(ControllerTest, SyncsThatEndDuringTheDrainAreRecorded) {
  start({entry("good"), entry("bad")});
  ASSERT_TRUE(bodies_.started_are({"evaluate good", "evaluate bad"}));
  bodies_.finish_evaluate("good", evaluated("good", 0, 1));
  bodies_.finish_evaluate("bad", evaluated("bad", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate good", "evaluate bad", "sync good", "sync bad"}));
  ASSERT_TRUE(logged("info starting sync asset=bad"));
  ASSERT_TRUE(logged("info starting sync asset=good"));

  shutdown_.trigger();
  ASSERT_TRUE(logged("info waiting for in-flight sync tasks to finish count=2"));
  seen_logs_.clear();
  bodies_.finish_sync("good", synced("good", 0));
  bodies_.finish_sync("bad", synced("bad", 3));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  auto drained = sync_rows();
  std::sort(drained.begin(), drained.end());
  EXPECT_EQ(drained, (std::vector<std::string>{"bad run 3", "good run 0"}));
  EXPECT_EQ(serve_logs(), std::vector<std::string>{"error sync failed during shutdown asset=bad "
                                                   "error=stage 'run' exited with code 3"});
  EXPECT_TRUE(notifier_->sent().empty());
}

// From the signal on, only steps already running go on: a sync whose lock attempt comes back
// holding the lock after it gives the lock back and ends as a skip, with its row.
TEST_F(ControllerTest, ALockTakenAfterTheSignalIsGivenBackAndTheSyncSkipped) {
  bodies_.lock_gates["late"] = &lock_gate_;
  start({entry("running"), entry("late")});
  ASSERT_TRUE(bodies_.started_are({"evaluate running", "evaluate late"}));
  bodies_.finish_evaluate("running", evaluated("running", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate running", "evaluate late", "sync running"}));
  bodies_.finish_evaluate("late", evaluated("late", 0, 1));
  ASSERT_TRUE(eventually([&] { return lock_gate_.inside() == 1; }));

  shutdown_.trigger();
  ASSERT_TRUE(logged("info waiting for in-flight sync tasks to finish count=2"));
  lock_gate_.release();
  ASSERT_TRUE(
      eventually([&] { return sync_rows() == std::vector<std::string>{"late lock_retry_1 -"}; }));
  EXPECT_EQ(bodies_.released(), std::vector<std::string>{"late"});
  EXPECT_FALSE(controller_->wait_for(std::chrono::nanoseconds(0)));

  // The running sync is drained and recorded.
  bodies_.finish_sync("running", synced("running", 0));
  // Bounded: a body started by mistake would wait for a verdict forever.
  ASSERT_TRUE(controller_->wait_for(std::chrono::minutes(1)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(sorted_sync_rows(), (std::vector<std::string>{"late lock_retry_1 -", "running run 0"}));
  EXPECT_TRUE(bodies_.started_are({"evaluate running", "evaluate late", "sync running"}));
  EXPECT_EQ(bodies_.released().size(), 2u);
  EXPECT_TRUE(logged("warn skipping sync, shutting down asset=late sync_ref=late attempts=1"));
  EXPECT_EQ(rows("SELECT sync_type FROM sync_logs WHERE asset_name = 'late'"),
            std::vector<std::string>{"skipped"});
  EXPECT_TRUE(notifier_->sent().empty());
}

// The signal lands after the sync's task last looked at it and before the first step's spawn: the
// step still never starts, and the sync ends as a shutdown skip with its row.
TEST_F(ControllerTest, ASignalJustBeforeTheFirstStepKeepsItFromStarting) {
  const auto marker = dir_ / "stepped";
  auto workspace = testing::compile_workspace(
      dir_ / "workspace",
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: ok}\nspec:\n"
      "  - {type: Command, name: ok, run: [\"true\"]}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: mark}\nspec:\n"
      "  run: {type: Command, args: [\"touch\", \"" +
          marker.string() +
          "\"]}\n---\n"
          "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: a}\n"
          "spec: {onDrift: [{conditions: ok, sync: mark}]}\n");
  SignallingBodies bodies(shutdown_, false);
  task_bodies_ = &bodies;
  AssetEntry a = entry("a");
  a.yaml = workspace.assets["a"];
  start({a});

  ASSERT_TRUE(controller_->wait_for(std::chrono::minutes(1)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(rows("SELECT asset_name, stage, sync_type FROM sync_logs"),
            std::vector<std::string>{"a lock_retry_1 skipped"});
  EXPECT_TRUE(logged("warn skipping sync, shutting down asset=a sync_ref=a attempts=1"));
}

// A sync whose lock went back at the signal must not wait for its store for longer than a short
// limit: a store that never answers holds up the controller's end that long, not for its own
// request limits, and the lock is left to expire with a warning that names the asset.
TEST_F(ControllerTest, ALockReleaseAtShutdownGivesUpWithinItsLimit) {
  auto lock = std::make_shared<LockDouble>(true);
  struct LetGo {
    LockDouble& lock;
    ~LetGo() { lock.let_go(); }
  } let_go{*lock};
  sync_lock_ = lock;
  bodies_.real_locks = true;
  ControllerSettings settings;
  settings.shutdown_store_limit = std::chrono::seconds(1);
  ASSERT_NO_FATAL_FAILURE(start_syncing_s(settings));

  shutdown_.trigger();
  bodies_.finish_sync("s", synced("s", 0));
  // Far above the limit on a loaded machine, far below a bucket's 30 s request limit.
  EXPECT_TRUE(controller_->wait_for(std::chrono::seconds(20)));
  EXPECT_TRUE(logged_starting("warn failed to release sync lock asset_name=s "));
}

// A sync whose steps end after the signal gives its lock back to a store that never answers, and
// the readiness save goes to one that never answers either: the save starts beside the release,
// not after it, and both give up at one deadline, the limit after the steps' end (an hour here,
// so only the test ends them).
TEST_F(ControllerTest, TheLockReleaseAndTheSaveAtShutdownRunSideBySideByOneDeadline) {
  auto lock = std::make_shared<LockDouble>(true);
  auto saves = std::make_shared<SilentSaves>();
  struct LetGo {
    LockDouble& lock;
    SilentSaves& saves;
    ~LetGo() {
      lock.let_go();
      saves.let_go();
    }
  } let_go{*lock, *saves};
  sync_lock_ = lock;
  readiness_store_ = saves;
  bodies_.real_locks = true;
  ControllerSettings settings;
  settings.shutdown_store_limit = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(start_syncing_s(settings));

  shutdown_.trigger();
  bodies_.finish_sync("s", synced("s", 0));
  EXPECT_TRUE(eventually([&] {
    return lock->released_on("s").has_value() && saves->deadlines().size() == 1;
  })) << "the save waited for the release";
  ASSERT_TRUE(lock->release_deadline("s").has_value());
  EXPECT_EQ(saves->deadlines(), (std::vector{lock->release_deadline("s")}));
  EXPECT_FALSE(controller_->wait_for(std::chrono::nanoseconds(0)));
  lock->let_go();
  saves->let_go();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
}

// Syncs that hold their lock and wait for their database's one permit, held by a running sync,
// stop waiting at the signal, without a thread, and end as skips.
TEST_F(ControllerTest, SyncsWaitingForAPermitAtTheSignalEndAsSkips) {
  const std::vector<std::string> names = {"a", "b", "c", "holder"};
  auto workspace =
      testing::compile_workspace(dir_ / "workspace", testing::noop_resources(names, true));
  std::vector<AssetEntry> assets;
  for (const auto& name : names) {
    assets.push_back(entry(name));
    assets.back().yaml = workspace.assets[name];
  }
  start(assets);
  // The evaluations take the one permit in turn; `holder`'s, the last, keeps it until the three
  // syncs have taken their locks and queued for it behind.
  for (std::size_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(eventually([&] { return bodies_.started().size() == n + 1; }));
    const std::string asset = bodies_.started()[n].substr(std::string("evaluate ").size());
    bodies_.finish_evaluate(asset, evaluated(asset, 0, 1));
  }
  ASSERT_TRUE(eventually([&] { return bodies_.started().size() == 4; }));
  EXPECT_EQ(bodies_.started().back(), "evaluate holder");
  ASSERT_TRUE(eventually([&] { return bodies_.locked().size() == 3; }));
  // The attempts have posted their ends (no sync job is left) and the controller has taken them
  // in: the three wait for the permit.
  ASSERT_TRUE(pools_.syncs.wait_idle_for(std::chrono::minutes(1)));
  ASSERT_TRUE(settled());
  bodies_.finish_evaluate("holder", evaluated("holder", 1, 1));
  ASSERT_TRUE(eventually([&] { return bodies_.started().size() == 5; }));
  const std::string running = bodies_.started().back().substr(std::string("sync ").size());

  shutdown_.trigger();
  // The controller has heard the signal. How many syncs it still counts depends on whether the
  // waiting ones, stopped on this thread, ended before it did.
  ASSERT_TRUE(logged_starting("info waiting for in-flight sync tasks to finish count="));
  std::vector<std::string> skipped;
  for (const auto& name : {"a", "b", "c"}) {
    if (name != running) skipped.push_back(std::string(name) + " lock_retry_1 -");
  }
  ASSERT_TRUE(eventually([&] { return sorted_sync_rows() == skipped; }));
  auto released = bodies_.released();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(std::count(released.begin(), released.end(), running), 0);

  bodies_.finish_sync(running, synced(running, 0));
  // Bounded: a body started by mistake would wait for a verdict forever.
  ASSERT_TRUE(controller_->wait_for(std::chrono::minutes(1)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  skipped.push_back(running + " run 0");
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(sorted_sync_rows(), skipped);
  EXPECT_EQ(bodies_.started().size(), 5u);
  EXPECT_EQ(bodies_.released().size(), 3u);
  EXPECT_EQ(bodies_.max_running(), 1);
  EXPECT_TRUE(notifier_->sent().empty());
}

// A sync pool of two threads, both held by running steps, and two more syncs whose steps wait
// for a thread: at the signal those never start; each ends as a skip once a thread is free.
class FullSyncPoolTest : public ControllerTest {
 protected:
  FullSyncPoolTest() : ControllerTest(2) {}
};

TEST_F(FullSyncPoolTest, StepsQueuedForAThreadAtTheSignalNeverStart) {
  const std::vector<std::string> syncs = {"a", "b", "c", "d"};
  std::vector<AssetEntry> assets = {entry("up")};
  std::vector<compile::GraphEdge> edges;
  for (const auto& name : syncs) {
    assets.push_back(entry(name));
    edges.push_back({"up", name});
  }
  // Each sync is queued once its asset's record has been read, and those answers come back over
  // several turns: the lock attempts are held until all four are queued, so that they all come
  // before any step on the pool's queue.
  for (const auto& name : syncs) bodies_.lock_gates[name] = &lock_gate_;
  start(assets, edges);
  ASSERT_TRUE(bodies_.started_are({"evaluate up"}));
  // `up` turns Ready: its four downstreams are asked to sync. Two lock attempts hold the two
  // threads and two wait behind them.
  bodies_.finish_evaluate("up", evaluated("up", 1, 1));
  for (const auto& name : syncs) ASSERT_TRUE(logged("info starting sync asset=" + name));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(eventually([&] { return lock_gate_.inside() == 2; }));
  // Let go, the four attempts take the locks before any step has a thread (the pool runs its jobs
  // in order): once two steps have started, the other two attempts have ended, and once settled
  // their steps wait for a thread, their locks held.
  lock_gate_.release();
  ASSERT_TRUE(eventually([&] { return bodies_.started().size() == 3; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(bodies_.locked().size(), 4u);
  std::vector<std::string> running;
  for (std::size_t i = 1; i < 3; ++i) {
    running.push_back(bodies_.started()[i].substr(std::string("sync ").size()));
  }

  shutdown_.trigger();
  ASSERT_TRUE(logged("info waiting for in-flight sync tasks to finish count=4"));
  for (const auto& name : running) bodies_.finish_sync(name, synced(name, 0));
  // Bounded: a body started by mistake would wait for a verdict forever.
  ASSERT_TRUE(controller_->wait_for(std::chrono::minutes(1)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  std::vector<std::string> want;
  for (const auto& name : syncs) {
    const bool ran = std::find(running.begin(), running.end(), name) != running.end();
    want.push_back(name + (ran ? " run 0" : " lock_retry_1 -"));
  }
  EXPECT_EQ(sorted_sync_rows(), want);
  EXPECT_EQ(bodies_.started().size(), 3u);
  EXPECT_EQ(bodies_.max_running(), 2);
  auto released = bodies_.released();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, syncs);
  EXPECT_TRUE(notifier_->sent().empty());
}

// A sync pool of one thread and one waiting job, both taken: a sync that holds its lock and waits
// for its database's permit at the signal cannot have a thread for its skip. It gives its lock
// back and writes its row once one is free, on that thread: never on the thread that gave the
// signal, nor on a turn.
class NarrowSyncPoolTest : public ControllerTest {
 protected:
  NarrowSyncPoolTest() : ControllerTest(base::thread::kMaxWorkerThreads, 1, 1) {}
};

TEST_F(NarrowSyncPoolTest, ASkipThatFindsNoThreadWaitsForOne) {
  auto lock = std::make_shared<LockDouble>();
  sync_lock_ = lock;
  bodies_.real_locks = true;
  // `late` and `holder` share a DuckDB file and its one permit.
  auto on_duckdb = testing::compile_workspace(dir_ / "duckdb",
                                              testing::noop_resources({"late", "holder"}, true));
  auto plain =
      testing::compile_workspace(dir_ / "plain", testing::noop_resources({"busy", "queued"}));
  auto compiled = [](const std::string& name, testing::CompiledWorkspace& workspace) {
    AssetEntry asset = entry(name);
    asset.yaml = workspace.assets[name];
    return asset;
  };
  // Registered in this order, `late` takes the permit before `holder`.
  start({compiled("late", on_duckdb), compiled("holder", on_duckdb), compiled("busy", plain),
         compiled("queued", plain)});
  ASSERT_TRUE(bodies_.started_are({"evaluate late", "evaluate busy", "evaluate queued"}));
  // `late` drifts; `holder`'s evaluation takes the permit and keeps it, so `late`'s sync, its
  // lock held, waits for it without a thread.
  bodies_.finish_evaluate("late", evaluated("late", 0, 1));
  ASSERT_TRUE(eventually([&] { return bodies_.locked() == std::vector<std::string>{"late"}; }));
  ASSERT_TRUE(pools_.syncs.wait_idle_for(std::chrono::minutes(1)));
  ASSERT_TRUE(settled());
  // `busy`'s steps take the one thread, and `queued`'s lock attempt the one place in the queue.
  bodies_.finish_evaluate("busy", evaluated("busy", 0, 1));
  ASSERT_TRUE(eventually([&] {
    auto started = bodies_.started();
    return std::find(started.begin(), started.end(), "sync busy") != started.end();
  }));
  bodies_.finish_evaluate("queued", evaluated("queued", 0, 1));
  ASSERT_TRUE(logged("info starting sync asset=queued"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(bodies_.locked(), (std::vector<std::string>{"late", "busy"}));

  shutdown_.trigger();
  EXPECT_FALSE(lock->released_on("late"));
  // A thread comes free (the queued sync ends as a skip on it); the refused skip is offered again
  // after its interval.
  bodies_.finish_sync("busy", synced("busy", 0));
  ASSERT_TRUE(eventually([&] { return sync_rows().size() == 2; }));
  ASSERT_TRUE(pools_.syncs.wait_idle_for(std::chrono::minutes(1)));
  ASSERT_TRUE(eventually([&] {
    clock_.advance(kRefusedJobRetry);
    controller_->wake();
    return controller_->wait_for(std::chrono::milliseconds(0));
  }));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  ASSERT_TRUE(lock->released_on("late"));
  EXPECT_NE(*lock->released_on("late"), std::this_thread::get_id());
  EXPECT_EQ(sorted_sync_rows(), (std::vector<std::string>{"busy run 0", "late lock_retry_1 -",
                                                          "queued lock_retry_0 -"}));
}

TEST_F(ControllerTest, AbortStopsRunningSyncsAndEndsTheRun) {
  start({entry("s")});
  ASSERT_TRUE(bodies_.started_are({"evaluate s"}));
  bodies_.finish_evaluate("s", evaluated("s", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate s", "sync s"}));
  shutdown_.trigger();
  ASSERT_TRUE(eventually([&] {
    auto logs = serve_logs();
    return std::find(logs.begin(), logs.end(),
                     "info waiting for in-flight sync tasks to finish count=1") != logs.end();
  }));
  controller_->abort();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  EXPECT_EQ(bodies_.stopped(), std::vector<std::string>{"sync s"});
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"s", false}}));
}

TEST_F(ControllerTest, AbortWithoutTheSignalEndsTheRunToo) {
  start({entry("a")});
  ASSERT_TRUE(bodies_.started_are({"evaluate a"}));
  controller_->abort();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  // The controller waits for no abandoned evaluation; each is told to stop all the same.
  EXPECT_TRUE(
      eventually([&] { return bodies_.stopped() == std::vector<std::string>{"evaluate a"}; }));
}

TEST_F(ControllerTest, ASignalGivenBeforeTheStartEndsTheControllerAtOnce) {
  readiness_ = std::make_shared<testing::MemoryReadinessStore>(storage::ReadinessMap{{"a", true}});
  shutdown_.trigger();
  start({entry("a")});
  ASSERT_TRUE(std::holds_alternative<std::monostate>(controller_->join()));
  // It read nothing, so it has nothing to save, and asks nothing of the store.
  EXPECT_EQ(readiness_->writes(), 0);
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"a", true}}));
}

TEST_F(ControllerTest, TasksThatEndAbnormallyDoNotStayMarkedAsRunning) {
  start({entry("x"), entry("y")});
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "evaluate y"}));
  // An evaluation that throws only loses its running mark; a sync that throws counts as a failed
  // one and is followed by its evaluation.
  bodies_.finish_evaluate("y", FakeBodies::Throw{});
  bodies_.finish_evaluate("x", evaluated("x", 0, 1));
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "evaluate y", "sync x"}));
  bodies_.finish_sync("x", FakeBodies::Throw{});
  ASSERT_TRUE(bodies_.started_are({"evaluate x", "evaluate y", "sync x", "evaluate x after sync"}));
  stop();
  auto logs = serve_logs();
  for (const char* line : {"error evaluate task ended abnormally asset=y error=boom",
                           "error sync task ended abnormally asset=x error=boom"}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  }
  EXPECT_EQ(readiness_->flags(), (storage::ReadinessMap{{"x", false}}));
}

TEST_F(ControllerTest, ReadinessStoreFailuresAreWarnings) {
  readiness_->fail(true);
  AssetEntry b = entry("b");
  b.auto_sync = false;
  start({entry("a"), b}, {{"a", "b"}});
  ASSERT_TRUE(bodies_.started_are({"evaluate a"}));
  // A flag to save: taken in once the task has posted its end and the controller has settled.
  bodies_.finish_evaluate("a", evaluated("a", 1, 1));
  ASSERT_TRUE(pools_.evaluations.wait_idle_for(std::chrono::minutes(1)));
  ASSERT_TRUE(settled());
  stop();
  EXPECT_EQ(testing::take_warning_lines(),
            (std::vector<std::string>{
                "vrel_core::runtime::serve::controller failed to restore readiness, starting "
                "fresh error=I/O error: unreachable",
                "vrel_core::runtime::serve::controller failed to persist readiness error=I/O "
                "error: read-only",
            }));
}

TEST_F(ControllerTest, OnlyTheControllersOwnReadinessIsRestoredAndSaved) {
  readiness_ = std::make_shared<testing::MemoryReadinessStore>(
      storage::ReadinessMap{{"a", true}, {"b", false}, {"other", true}, {"gone", false}});
  start({entry("a"), entry("b")});
  ASSERT_TRUE(bodies_.started_are({"evaluate b"}));
  // Another group's controller changes its flag meanwhile.
  ASSERT_TRUE(readiness_->write_all({{"other", false}}).ok());
  bodies_.finish_evaluate("b", evaluated("b", 1, 1));
  ASSERT_TRUE(eventually([&] {
    auto logs = serve_logs();
    return std::find(logs.begin(), logs.end(), "info evaluated asset=b ready=true") != logs.end();
  }));
  stop();
  EXPECT_EQ(readiness_->flags(),
            (storage::ReadinessMap{{"a", true}, {"b", true}, {"other", false}, {"gone", false}}));
  // `a` kept the flag the store holds: only `b`'s changed.
  std::vector<std::string> written = readiness_->written();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"b", "other"}));
}

TEST(ControllerSettingsTest, TakenFromTheConfiguration) {
  config::VrelConfig config;
  config.max_evaluate_concurrency = 2;
  config.max_sync_concurrency = 1;
  config.default_timeout = duration::Duration::from_secs(90);
  config.lock_ttl_seconds = 10;
  config.lock_retry_interval_seconds = 20;
  config.lock_retry_max_attempts = 30;
  config.vrel_dir = "/state";
  EXPECT_EQ(ControllerSettings::from_config(config).shutdown_store_cap, kShutdownStoreCap);
  config.termination_grace_period_seconds = 45;
  auto settings = ControllerSettings::from_config(config);
  EXPECT_EQ(settings.max_evaluate_concurrency, 2u);
  EXPECT_EQ(settings.max_sync_concurrency, 1u);
  EXPECT_EQ(settings.default_timeout, duration::Duration::from_secs(90));
  EXPECT_EQ(settings.lock.ttl_seconds, 10u);
  EXPECT_EQ(settings.lock.retry_interval_seconds, 20u);
  EXPECT_EQ(settings.lock.max_attempts, 30u);
  EXPECT_EQ(settings.state_dir, "/state");
  // The calls at shutdown end within the grace period.
  EXPECT_EQ(settings.shutdown_store_cap, seconds(45));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
