// The sync workflow of one compiled asset with real `sh` steps: what is recorded, linked,
// re-evaluated and refused, in the fixed order of its steps, and the dbt Cloud guard against a
// loopback dbt Cloud.
#include "runtime/sync/workflow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http/endpoints.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/dbt_cloud/fake_dbt_cloud_server.h"

namespace vrel::runtime::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using kind::DesiredCondition;
using vrel::testing::read_file;
using vrel::testing::take_warning_lines;
using vrel::testing::TempDir;
using vrel::testing::write_file;

const duration::Duration kHour = duration::Duration::from_secs(3600);

// Wraps `script` as an `sh -c` step.
kind::SyncStep sh(std::string script) {
  kind::SyncStep step;
  step.args = {"sh", "-c", std::move(script)};
  return step;
}

// "orders": ready once `built` exists; its Sync touches `built` after an optional pre step.
compile::CompiledAsset orders(std::optional<std::string> pre = std::nullopt) {
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  DesiredCondition::Command built;
  built.name = "built";
  built.run = {"test", "-f", "built"};
  compile::ResolvedOnDriftEntry entry;
  // The only condition is `test -f built`, so the asset is ready exactly when its run stage has
  // created `built` in the working directory.
  entry.conditions.push_back({built});
  entry.conditions_ref = "orders-built";
  entry.sync.run = sh("touch built");
  if (pre) entry.sync.pre = sh(*pre);
  entry.sync_ref_name = "build-orders";
  asset.spec.on_drift.push_back(std::move(entry));
  return asset;
}

// Reads every execution-to-evaluation link row as (execution_id, evaluation_id) pairs, in the
// order the statement yields them.
std::vector<std::pair<std::string, std::string>> links(log::LogStore& store) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto statement =
      store.connection().prepare("SELECT execution_id, evaluation_id FROM sync_evaluations");
  EXPECT_TRUE(statement.ok());
  while (*statement->step()) {
    rows.emplace_back(statement->column_text(0), statement->column_text(1));
  }
  return rows;
}

class WorkflowTest : public ::testing::Test {
 protected:
  // Each test runs in its own temporary directory because steps and conditions use relative paths
  // such as `built`. Earlier warning lines are drained so each test sees only its own.
  WorkflowTest() {
    fs::current_path(dir_.path());
    take_warning_lines();
  }
  // The body runs before dir_ is destroyed, so the process leaves the directory before it is
  // deleted.
  ~WorkflowTest() override { fs::current_path(vrel::testing::test_root()); }

  log::LogStore open_store() {
    // The database file is relative to the working directory, while stage output goes under
    // dir_/logs. A test can block that directory by putting a plain file there.
    auto store = log::LogStore::open("logs.db", dir_ / "logs");
    EXPECT_TRUE(store.ok());
    return std::move(*store);
  }

  TempDir dir_;
  // A relative path, checked after each run for whether the re-evaluation wrote orders.json under
  // it.
  const fs::path cache_ = "cache/evaluate";
};

TEST_F(WorkflowTest, FailingStageIsRecordedLinkedAndReEvaluated) {
  log::LogStore store = open_store();
  // Pre writes "nope" to stderr and exits 3, so run never starts and the re-evaluation finds
  // `built` missing.
  auto run = run_sync_workflow(kHour, orders("printf nope >&2; exit 3"), std::nullopt,
                               std::string("eval-before"), &store, cache_, std::nullopt, false);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_FALSE(run->success);
  ASSERT_EQ(run->stages.size(), 1u);
  EXPECT_EQ(run->stages[0].stderr_text, "nope");
  EXPECT_FALSE(fs::exists("built"));  // run never started

  // The stage log holds one row for pre with its exit code. Its stderr is stored in a file whose
  // path the row keeps.
  auto rows = store.latest_sync_log("orders");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].stage, "pre");
  EXPECT_EQ((*rows)[0].exit_code, 3);
  EXPECT_EQ(read_file(*(*rows)[0].stderr_path), "nope");

  // The evaluation that led here and the one made afterwards are both tied to the run.
  auto cached = read_file(cache_ / "orders.json");
  // The cached JSON has a space after the colon, which the search text includes.
  EXPECT_NE(cached.find("\"ready\": false"), std::string::npos) << cached;
  const auto linked = links(store);
  // The first link is the evaluation passed in. The second is the new one, whose id appears in the
  // cached file.
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0], std::make_pair(run->execution_id, std::string("eval-before")));
  EXPECT_EQ(linked[1].first, run->execution_id);
  EXPECT_NE(cached.find(linked[1].second), std::string::npos);
  // A fully logged workflow leaves no warning.
  EXPECT_TRUE(take_warning_lines().empty());
}

TEST_F(WorkflowTest, AStageListSkipsTheReEvaluation) {
  // Both a single stage and a list naming all three stages skip the re-evaluation, so any list at
  // all decides it, not its contents.
  for (auto requested :
       {std::vector{Stage::kRun}, std::vector{Stage::kPre, Stage::kRun, Stage::kPost}}) {
    SCOPED_TRACE(requested.size());
    // The cache is removed for each case, so its absence afterwards shows that this case wrote
    // nothing.
    fs::remove_all(cache_);
    auto run = run_sync_workflow(kHour, orders("true"), requested, std::nullopt, nullptr, cache_,
                                 std::nullopt, false);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_TRUE(run->success);
    EXPECT_TRUE(fs::exists("built"));
    EXPECT_FALSE(fs::exists(cache_));
  }
}

TEST_F(WorkflowTest, WithoutALogStoreTheReEvaluationStillFillsTheCache) {
  // No store is given, so although an evaluation id is passed in, nothing can be linked.
  auto run = run_sync_workflow(kHour, orders(), std::nullopt, std::string("eval-before"), nullptr,
                               cache_, std::nullopt, false);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run->success);
  auto cached = read_file(cache_ / "orders.json");
  EXPECT_NE(cached.find("\"ready\": true"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("evaluationId"), std::string::npos) << cached;  // nothing was logged
}

TEST_F(WorkflowTest, FailedLogWriteFailsTheWorkflowAfterTheStagesRan) {
  // A plain file where the stage output directory belongs makes writing the output fail after the
  // stages have run.
  write_file(dir_ / "logs", "a file where the stage output directory belongs");
  log::LogStore store = open_store();
  auto run = run_sync_workflow(kHour, orders(), std::nullopt, std::string("eval-before"), &store,
                               cache_, std::nullopt, false);
  ASSERT_FALSE(run.ok());
  // rfind with position 0 returning 0 means the error starts with this prefix; the system's
  // message after it may vary.
  EXPECT_EQ(run.error().to_string().rfind("log error: I/O error: ", 0), 0u)
      << run.error().to_string();
  // The stages ran, but no link or cache file exists, so the workflow stopped before
  // re-evaluating.
  EXPECT_TRUE(fs::exists("built"));
  EXPECT_TRUE(links(store).empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(WorkflowTest, ErrorsBeforeAndDuringTheStagesRecordNothing) {
  // One asset has no on-drift entry at all, and the other names a program that cannot be spawned.
  // Neither may leave a log row, a link or a cache file.
  compile::CompiledAsset no_sync = orders();
  no_sync.spec.on_drift.clear();
  compile::CompiledAsset missing_program = orders();
  missing_program.spec.on_drift[0].sync.run.args = {"vrel-no-such-program"};
  const std::pair<compile::CompiledAsset, const char*> cases[] = {
      {no_sync, "sync spec not defined for asset 'orders'"},
      {missing_program, "failed to spawn process: vrel-no-such-program: No such file or directory"},
  };
  log::LogStore store = open_store();
  // One store serves both cases, so the second also shows that the first left nothing behind.
  for (const auto& [asset, error] : cases) {
    SCOPED_TRACE(error);
    auto run = run_sync_workflow(kHour, asset, std::nullopt, std::string("eval-before"), &store,
                                 cache_, std::nullopt, false);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().to_string(), error);
    EXPECT_TRUE(store.latest_sync_log("orders")->empty());
    EXPECT_TRUE(links(store).empty());
    EXPECT_FALSE(fs::exists(cache_));
  }
}

TEST_F(WorkflowTest, ReEvaluationThatCannotConnectOnlyWarns) {
  compile::CompiledAsset asset = orders();
  // The profiles directory is never created, so the re-evaluation cannot connect while the sh
  // stages still run.
  kind::ResolvedConnection::Dbt dbt;
  dbt.name = "warehouse";
  dbt.profile = "absent";
  dbt.profiles_dir = (dir_ / "no-profiles").string();
  asset.connection = kind::ResolvedConnection{dbt, std::nullopt};
  auto run = run_sync_workflow(kHour, asset, std::nullopt, std::nullopt, nullptr, cache_,
                               std::nullopt, false);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  // The connection failure becomes a warning, the sync still succeeds, and no cache file is
  // written.
  EXPECT_TRUE(vrel::testing::lines_begin_with(
      take_warning_lines(), {"vrel_core::runtime::sync post-sync re-evaluation failed: connection "
                             "error error=connection error: "}));
  EXPECT_FALSE(fs::exists(cache_));
}

// The system clock, which requests `stop` when read once the file `ran` exists: a stop that comes
// after the condition command ran and before the evaluation is logged.
class StopsOnceRan : public base::Clock {
 public:
  explicit StopsOnceRan(std::stop_source& stop) : stop_(stop) {}
  // Every read checks for `ran`, so the stop arrives at the first time read after the condition
  // command created it.
  WallTime now() const override {
    if (fs::exists("ran")) stop_.request_stop();
    return base::system_clock().now();
  }
  // Monotonic time and sleeping go straight to the system clock, so only now() behaves
  // differently.
  MonoTime monotonic() const override { return base::system_clock().monotonic(); }
  bool sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   MonoTime deadline, std::stop_token stop,
                   const std::function<bool()>& ready) const override {
    return base::system_clock().sleep_until(cv, lock, deadline, std::move(stop), ready);
  }

 private:
  // Held by reference, so the stop_source must outlive the clock.
  std::stop_source& stop_;
};

// The evaluation after a sync, when the caller's stop comes while it runs: one that the stop ended
// says nothing, one that failed otherwise (its log row could not be written) is warned about as it
// failed, whenever the stop came.
TEST_F(WorkflowTest, AReEvaluationThatFailedOtherwiseAsTheStopCameIsWarnedAbout) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool stop_after_the_command;  // by the clock; otherwise while the command runs
    std::vector<std::string> warnings;
  };
  // In the first case the command sleeps after touching `ran` and the stopper thread ends it. In
  // the second the command finishes at once and the clock's stop comes later, while the evaluation
  // row fails because its table was dropped.
  const Case cases[] = {
      {"ended by the stop", {"sh", "-c", "touch ran; exec sleep 60"}, false, {}},
      {"its row refused as the stop came",
       {"touch", "ran"},
       true,
       {"vrel_core::runtime::sync post-sync re-evaluation failed error=evaluate error: log "
        "error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh database, a fresh output directory and no `ran` file, because
    // the second case drops a table and the clock reacts to `ran`.
    fs::remove("ran");
    fs::remove("logs.db");
    fs::remove_all(dir_ / "logs");
    compile::CompiledAsset asset = orders();
    DesiredCondition::Command ran;
    ran.name = "ran";
    ran.run = c.command;
    // The case's command replaces `test -f built` as the only condition.
    asset.spec.on_drift[0].conditions = {{ran}};
    log::LogStore store = open_store();
    // A store that refuses every evaluation row: a failure that is no stop's doing.
    if (c.stop_after_the_command) {
      ASSERT_TRUE(store.connection().prepare("DROP TABLE evaluate_logs")->run().ok());
    }
    std::stop_source stop;
    StopsOnceRan clock(stop);
    // In the second case the thread returns at once, and the clock does the stopping.
    std::jthread stopper([&] {
      if (c.stop_after_the_command) return;
      (void)vrel::testing::eventually([] { return fs::exists("ran"); });
      stop.request_stop();
    });
    // The clock is passed only when the stop must come after the command; the first case gives
    // nullptr.
    re_evaluate_and_link(kHour, asset, "run-1", &store, cache_,
                         {stop.get_token(), c.stop_after_the_command ? &clock : nullptr});
    // The stop was requested either way, and no evaluation is linked to run-1 in either case; only
    // the failed row gives a warning.
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(vrel::testing::lines_begin_with(take_warning_lines(), c.warnings));
    EXPECT_TRUE(links(store).empty());
  }
}

class DbtCloudGuardTest : public WorkflowTest {
 protected:
  DbtCloudGuardTest()
      : server_("123", "tok"), endpoint_(base::http::Service::kDbtCloud, server_.url()) {
    write_file(dir_ / "dbt_cloud.yml",
               "account-id: 123\naccount-host: cloud.example.com\ntoken-value: tok\n");
  }

  // An asset built by dbt Cloud jobs `ids`, reached through a dbt connection that names a
  // credentials file (or none).
  compile::CompiledAsset guarded(std::set<int64_t> ids, bool credentials) {
    compile::CompiledAsset asset = orders();
    asset.spec.dbt_cloud_job_ids = std::move(ids);
    kind::ResolvedConnection::Dbt dbt;
    dbt.name = "warehouse";
    dbt.profile = "analytics";
    if (credentials) dbt.dbt_cloud_credentials_file = (dir_ / "dbt_cloud.yml").string();
    asset.connection = kind::ResolvedConnection{dbt, std::nullopt};
    return asset;
  }

  // server_ is declared before endpoint_, so it is built first and its url is ready when endpoint_
  // is constructed from it. Reordering these two members would break that.
  vrel::testing::FakeDbtCloudServer server_;
  base::http::ScopedBaseUrl endpoint_;
};

TEST_F(DbtCloudGuardTest, RefusesWhileAJobThatBuildsTheAssetRuns) {
  // Two runs are Running: job 12 is one of the asset's ids and job 40 is not, so only job-12
  // appears in the refusal.
  server_.set_runs(200, R"({"data": [
      {"id": 900, "job_id": 12, "status_humanized": "Running"},
      {"id": 901, "job_id": 40, "status_humanized": "Running"}]})");
  const std::vector<Stage> run_only{Stage::kRun};
  auto refused = run_sync_workflow(kHour, guarded({11, 12}, true), run_only, std::nullopt, nullptr,
                                   std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n"
            "  job-12 (Running)\n"
            "Use --force to override.");
  // The refusal comes before any stage, so `built` is absent.
  EXPECT_FALSE(fs::exists("built"));

  // Forcing runs the sync, and the single request the fake saw came from the refused attempt.
  auto forced = run_sync_workflow(kHour, guarded({11, 12}, true), run_only, std::nullopt, nullptr,
                                  std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced.ok()) << forced.error().to_string();
  EXPECT_TRUE(fs::exists("built"));
  EXPECT_EQ(server_.seen().size(), 1u);  // force asks nothing
}

TEST_F(DbtCloudGuardTest, CredentialsAreNeededBeforeAnEmptyJobSetPasses) {
  struct Case {
    const char* what;
    std::set<int64_t> ids;
    bool credentials;
    bool force;
    const char* error;  // none: the sync runs
  };
  // Credentials are checked first: with ids set, even an empty set, and no credentials file, the
  // sync is refused unless forced. With credentials, an empty set runs without asking the server.
  const Case cases[] = {
      {"ids without credentials",
       {11},
       false,
       false,
       "dbt Cloud error: asset 'orders' has dbt_cloud_job_ids but no dbt Cloud credentials in "
       "connection"},
      {"empty set without credentials",
       {},
       false,
       false,
       "dbt Cloud error: asset 'orders' has dbt_cloud_job_ids but no dbt Cloud credentials in "
       "connection"},
      {"forced without credentials", {11}, false, true, nullptr},
      {"empty set with credentials", {}, true, false, nullptr},
      {"nothing running", {11}, true, false, nullptr},
  };
  const std::vector<Stage> run_only{Stage::kRun};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `built` is removed before each case, so its presence afterwards shows whether that case's
    // sync ran.
    fs::remove("built");
    auto run = run_sync_workflow(kHour, guarded(c.ids, c.credentials), run_only, std::nullopt,
                                 nullptr, std::nullopt, std::nullopt, c.force);
    EXPECT_EQ(run.ok() ? "" : run.error().to_string(), c.error ? c.error : "");
    EXPECT_EQ(fs::exists("built"), c.error == nullptr);
  }
  EXPECT_EQ(server_.seen().size(), 1u);  // only "nothing running" asked dbt Cloud

  // The connection still names the credentials file but the file is gone, so reading it fails and
  // the error begins with this prefix.
  fs::remove(dir_ / "dbt_cloud.yml");
  auto unreadable = run_sync_workflow(kHour, guarded({11}, true), run_only, std::nullopt, nullptr,
                                      std::nullopt, std::nullopt, false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(
      unreadable.error().to_string().rfind("dbt Cloud error: failed to read credentials file: ", 0),
      0u)
      << unreadable.error().to_string();
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync
