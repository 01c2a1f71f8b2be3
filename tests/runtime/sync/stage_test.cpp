// Which stages a sync runs: the requested-list parser, the shared stage choice, the dry run
// and a run's stop at the first failing stage.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/json/write.h"
#include "runtime/sync/core.h"
#include "runtime/sync/dry_run.h"
#include "runtime/sync/stage.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vrel::runtime::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using result::Stage;

// Wraps `script` as an `sh -c` step, so a stage can append to a file and exit with any code.
kind::SyncStep sh(std::string script) {
  kind::SyncStep step;
  step.args = {"sh", "-c", std::move(script)};
  return step;
}

// Each stage appends its own name as a line to order.txt in the working directory, so the file
// shows which stages ran and in what order. Pre and post exist only when asked for.
kind::SyncSpec spec_with(bool pre, bool post) {
  kind::SyncSpec spec;
  if (pre) spec.pre = sh("echo pre >> order.txt");
  spec.run = sh("echo run >> order.txt");
  if (post) spec.post = sh("echo post >> order.txt");
  return spec;
}

const duration::Duration kHour = duration::Duration::from_secs(3600);

// Joins stage names with commas, so a stage list compares as one string; for example {kRun, kPre}
// gives "run,pre".
std::string stage_texts(const std::vector<Stage>& stages) {
  std::string text;
  for (Stage stage : stages) text += (text.empty() ? "" : ",") + std::string(stage_text(stage));
  return text;
}

TEST(ParseStageListTest, KeepsOrderAndRepeatsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    const char* parsed;  // or the error
  };
  // Spaces, tabs and the no-break space around an entry are trimmed, and order and repeats are
  // kept. An empty entry, from empty text or a doubled or trailing comma, is refused the same way
  // as an unknown name.
  const Case cases[] = {
      {"run", "run"},
      {" run , pre ", "run,pre"},
      {"post,run,post", "post,run,post"},
      {"\u00a0pre\t", "pre"},
      {"", "stage '' is not defined in sync spec"},
      {"run,,pre", "stage '' is not defined in sync spec"},
      {"run,", "stage '' is not defined in sync spec"},
      {"RUN", "stage 'RUN' is not defined in sync spec"},
      {"pre, deploy ,run", "stage 'deploy' is not defined in sync spec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_stage_list(c.text);
    EXPECT_EQ(parsed.ok() ? stage_texts(*parsed) : parsed.error().to_string(), c.parsed);
  }
}

TEST(ChooseStagesTest, FollowsTheSpecOrderAndSkipsWhatItLacks) {
  struct Case {
    bool pre, post;
    std::optional<std::vector<Stage>> requested;
    const char* chosen;
  };
  // In these cases the choice follows pre, run, post whatever the request's order, and repeats
  // collapse. Stages the spec lacks are dropped, and an empty request chooses nothing. For
  // example, requesting run, pre, run with all three stages defined gives pre,run.
  const Case cases[] = {
      {false, false, std::nullopt, "run"},
      {true, true, std::nullopt, "pre,run,post"},
      {true, true, std::vector{Stage::kRun, Stage::kPre, Stage::kRun}, "pre,run"},
      {false, true, std::vector{Stage::kPre, Stage::kPost}, "post"},
      {false, false, std::vector{Stage::kPost}, ""},
      {true, false, std::vector<Stage>{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pre ? "pre " : "") + (c.post ? "post " : "") +
                 (c.requested ? stage_texts(*c.requested) : "all"));
    const kind::SyncSpec spec = spec_with(c.pre, c.post);
    EXPECT_EQ(stage_texts(choose_stages(spec, c.requested)), c.chosen);
    // The dry run and a real run choose the same way.
    std::vector<Stage> previewed;
    // The preview's stage list must equal choose_stages in every case, so the dry run and a real
    // run cannot drift apart.
    for (const auto& s : dry_run_sync("orders", spec, c.requested).stages) {
      previewed.push_back(s.stage);
    }
    EXPECT_EQ(stage_texts(previewed), c.chosen);
  }
}

TEST(DryRunTest, ShowsTheConfiguredArgsInDeclaredOrder) {
  kind::SyncSpec spec = spec_with(false, true);
  // A ${...} placeholder is left as written, so the preview shows the args without expanding them.
  spec.run.args = {"dbt", "run", "--select", "${NOT_EXPANDED}"};
  const DryRunSyncResult preview = dry_run_sync("orders", spec, std::nullopt);
  // The spec has no pre, so only run then post appear, each with its configured args.
  EXPECT_EQ(base::json::dump_compact(to_json(preview)),
            R"({"assetName":"orders","syncType":"sync","stages":[)"
            R"({"stage":"run","args":["dbt","run","--select","${NOT_EXPANDED}"]},)"
            R"({"stage":"post","args":["sh","-c","echo post >> order.txt"]}]})");
  // A single stage's to_value puts args before stage, unlike the same stage inside the whole
  // preview's dump.
  EXPECT_EQ(base::json::dump_compact(to_value(preview.stages[0])),
            R"({"args":["dbt","run","--select","${NOT_EXPANDED}"],"stage":"run"})");
}

TEST(ExecuteSyncCoreTest, RunsChosenStagesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    kind::SyncSpec spec;
    std::optional<std::vector<Stage>> requested;
    const char* ran;  // order.txt afterwards
    std::vector<int> exit_codes;
    bool success;
  };
  // Variants in which pre exits 3 after writing its line, or run kills its own shell with SIGKILL
  // after writing its line.
  kind::SyncSpec failing_pre = spec_with(true, true);
  failing_pre.pre = sh("echo pre >> order.txt; exit 3");
  kind::SyncSpec killed_run = spec_with(true, true);
  killed_run.run = sh("echo run >> order.txt; kill -9 $$");
  // A failed stage still appears with its exit code and later stages are absent. A death by signal
  // shows as -1, and a request for only a missing stage succeeds with no stages.
  const Case cases[] = {
      {"all stages", spec_with(true, true), std::nullopt, "pre\nrun\npost\n", {0, 0, 0}, true},
      {"list in another order",
       spec_with(true, true),
       std::vector{Stage::kRun, Stage::kPre},
       "pre\nrun\n",
       {0, 0},
       true},
      {"only a missing stage", spec_with(false, false), std::vector{Stage::kPost}, "", {}, true},
      {"pre exits 3", failing_pre, std::nullopt, "pre\n", {3}, false},
      {"run killed by a signal", killed_run, std::nullopt, "pre\nrun\n", {0, -1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // order.txt is appended to, so each case starts without it.
    fs::remove("order.txt");
    auto run = execute_sync_core("orders", c.spec, c.requested, kHour);
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_EQ(run->asset_name, "orders");
    // Only the id's length, 36 characters, is checked, because its value differs on every run.
    EXPECT_EQ(run->execution_id.size(), 36u);
    std::vector<int> codes;
    for (const auto& stage : run->stages) codes.push_back(stage.exit_code);
    EXPECT_EQ(codes, c.exit_codes);
    EXPECT_EQ(run->success, c.success);
    // A missing file counts as empty text for the cases in which no stage ran.
    EXPECT_EQ(fs::exists("order.txt") ? vrel::testing::read_file("order.txt") : "", c.ran);
  }
}

// The run program cannot be spawned, and the whole result becomes that error even though pre ran
// first.
TEST(ExecuteSyncCoreTest, AStepErrorDropsTheStagesThatRan) {
  kind::SyncSpec spec = spec_with(true, false);
  spec.run.args = {"vrel-no-such-program"};
  auto run = execute_sync_core("orders", spec, std::nullopt, kHour);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().to_string(),
            "failed to spawn process: vrel-no-such-program: No such file or directory");
}

// The record of a run keeps what ran before a step error, and the failed step's own stage once it
// had started; execute_sync_core still gives only the error.
TEST(RunSyncStagesTest, AFailedRunKeepsTheStagesThatRan) {
  kind::SyncSpec not_spawned = spec_with(true, true);
  not_spawned.run.args = {"vrel-no-such-program"};
  kind::SyncSpec stopped = spec_with(true, true);
  // The run step writes its line and some stdout, then touches `running` to show it has started.
  // It then sleeps far longer than the test waits, so only the stop ends it.
  stopped.run = sh("echo run >> order.txt; echo partial; touch running; sleep 120");
  struct Case {
    const char* what;
    kind::SyncSpec spec;
    std::vector<int> exit_codes;
    const char* error;
  };
  const Case cases[] = {
      {"a step that cannot start",
       not_spawned,
       {0},
       "failed to spawn process: vrel-no-such-program: No such file or directory"},
      {"a step stopped part-way", stopped, {0, -1}, "I/O error: sync step 'run' was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("order.txt");
    fs::remove("running");
    // The stop is requested from another thread only after `running` appears, so the step has
    // started and written its partial output before it is cancelled.
    std::stop_source stop;
    std::jthread stopper([&] {
      // Also ends once the run has ended without reaching the step.
      if (vrel::testing::eventually([&] { return stop.stop_requested() || fs::exists("running"); }))
        stop.request_stop();
    });
    auto record = run_sync_stages("orders", c.spec, std::nullopt, kHour,
                                  command::StepOptions{stop.get_token()});
    // Requesting the stop here makes the stopper's condition true, so join need not wait for it in
    // the spawn-failure case, where `running` never appears.
    stop.request_stop();
    stopper.join();
    // The record keeps the result beside the error: the stages that ran, the cancelled step as -1,
    // and that step's partial stdout.
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->to_string(), c.error);
    EXPECT_FALSE(record.result.success);
    EXPECT_EQ(record.result.asset_name, "orders");
    EXPECT_EQ(record.result.execution_id.size(), 36u);
    std::vector<int> codes;
    for (const auto& stage : record.result.stages) codes.push_back(stage.exit_code);
    EXPECT_EQ(codes, c.exit_codes);
    if (codes.size() == 2) {
      EXPECT_EQ(record.result.stages[1].stdout_text, "partial\n");
    }

    // outcome() reduces the record to the error alone and drops the stages, which matches what
    // execute_sync_core gives.
    auto outcome = std::move(record).outcome();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), c.error);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync
