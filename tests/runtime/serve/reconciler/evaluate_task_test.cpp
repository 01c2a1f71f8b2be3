// The serve evaluate task with real Command conditions: what it returns, which caches it writes
// below serve's state directory, and when it takes a cached result instead of running.
#include "runtime/serve/reconciler/evaluate_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text/time_text.h"
#include "runtime/serve/compiled_workspace.h"
#include "runtime/storage/local.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionStatus;
using evaluate::result::EvaluateError;

// `orders` is Ready once `ready` exists; `counted` appends to `runs` each time it runs and has a
// cache time-to-live of 10m; `broken` names a program that does not exist.
constexpr std::string_view kResources = R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: orders-ready}
spec:
  - {type: Command, name: ready, run: ["test", "-f", "ready"]}
  - {type: Command, name: counted, run: ["sh", "-c", "echo x >> runs"], evaluateCacheTtl: 10m}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: missing-program}
spec:
  - {type: Command, name: missing, run: ["/nonexistent/vrel-program"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: build}
spec:
  run: {type: Command, args: ["touch", "ready"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  onDrift: [{conditions: orders-ready, sync: build}]
---
apiVersion: vrel.dev/v1alpha1
kind: Asset
metadata: {name: broken}
spec:
  onDrift: [{conditions: missing-program, sync: build}]
)";

class EvaluateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = testing::compile_workspace(dir_.path(), kResources);
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(testing::test_root()); }

  EvaluateTaskInput input(const std::string& asset) {
    return {asset,          workspace_.assets[asset],          std::nullopt,
            dir_ / "state", duration::Duration::from_secs(60), false};
  }
  EvaluateOutcome run(const EvaluateTaskInput& in) {
    return run_evaluate_task(in, TaskContext{{}, &clock_});
  }
  int runs() const {
    const std::string text = testing::read_file(dir_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path cache_dir() const { return dir_ / "state" / "cache" / "evaluate"; }

  // A stand-in for the conditions: every one Ready, after `then` (nothing when empty).
  static ConditionsEvaluator all_ready(std::function<void()> then = {}) {
    return [then](std::string_view, std::span<const compile::ResolvedOnDriftEntry> on_drift,
                  const evaluate::Connection*, const duration::Duration&,
                  const evaluate::CachedResults&, const evaluate::EvalOptions&)
               -> base::Result<std::vector<evaluate::ConditionResult>, EvaluateError> {
      if (then) then();
      std::vector<evaluate::ConditionResult> results;
      for (const auto& entry : on_drift) {
        for (const auto& condition : entry.conditions) {
          results.push_back({condition.name(), "Command", ConditionStatus::ready()});
        }
      }
      return results;
    };
  }

  testing::TempDir dir_;
  testing::CompiledWorkspace workspace_;
  base::ManualClock clock_;
};

TEST_F(EvaluateTaskTest, ResultsAreCachedAndReusedWithinTheirTimeToLive) {
  auto first = run(input("orders"));
  const std::string started = base::time_text::format_rfc3339(clock_.now());
  EXPECT_EQ(first.started_at, started);
  EXPECT_EQ(first.finished_at, started);
  ASSERT_TRUE(std::holds_alternative<AssetEvalResult>(first.result));
  const auto& drifted = std::get<AssetEvalResult>(first.result);
  EXPECT_FALSE(drifted.ready);
  EXPECT_EQ(drifted.evaluation_id, std::nullopt);
  ASSERT_EQ(drifted.conditions.size(), 2u);
  EXPECT_FALSE(drifted.conditions[0].status.is_ready());
  EXPECT_TRUE(drifted.conditions[1].status.is_ready());
  EXPECT_EQ(runs(), 1);
  // Both caches lie below serve's state directory, not the working directory's.
  storage::LocalCache eval_cache(cache_dir());
  EXPECT_EQ(*eval_cache.read("orders"), drifted);
  storage::LocalConditionCache condition_cache(cache_dir());
  EXPECT_EQ((**condition_cache.read("orders")).at("counted").cached_at, started);

  // Nine minutes on, `counted` comes from the cache and is written again with the new time;
  // `ready`, which has no time-to-live, runs again.
  clock_.advance(std::chrono::minutes(9));
  testing::write_file(dir_ / "ready", "");
  auto second = run(input("orders"));
  ASSERT_TRUE(std::holds_alternative<AssetEvalResult>(second.result));
  EXPECT_TRUE(std::get<AssetEvalResult>(second.result).ready);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ((**condition_cache.read("orders")).at("counted").cached_at,
            base::time_text::format_rfc3339(clock_.now()));

  // The evaluation that follows a sync runs every condition.
  clock_.advance(std::chrono::minutes(1));
  auto after_sync = input("orders");
  after_sync.follows_sync = true;
  run(after_sync);
  EXPECT_EQ(runs(), 2);
}

TEST_F(EvaluateTaskTest, AGivenEvaluationCacheDirectoryTakesTheResult) {
  auto in = input("orders");
  in.cache_dir = dir_ / "elsewhere";
  run(in);
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "orders.json"));
  EXPECT_FALSE(fs::exists(cache_dir() / "orders.json"));
  EXPECT_TRUE(fs::exists(cache_dir() / "orders" / "counted.json"));
}

TEST_F(EvaluateTaskTest, FailuresAreTheOutcomeAndWriteNoCache) {
  struct Case {
    const char* name;
    EvaluateTaskInput input;
    EvaluateError::Kind kind;
    const char* message_start;
  };
  auto unreadable = input("orders");
  unreadable.yaml = "spec: [";
  auto unwritable = input("orders");
  testing::write_file(dir_ / "file", "");
  unwritable.cache_dir = dir_ / "file";
  const Case cases[] = {
      {"an unreadable compiled asset", unreadable, EvaluateError::Kind::kParseCompiledAsset,
       "failed to parse compiled asset: "},
      {"a condition that fails", input("broken"), EvaluateError::Kind::kCommand, "command error: "},
      {"an evaluation cache that cannot be written", unwritable, EvaluateError::Kind::kCache,
       "cache error: I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(c.input);
    ASSERT_TRUE(std::holds_alternative<EvaluateError>(outcome.result));
    const auto& error = std::get<EvaluateError>(outcome.result);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_TRUE(error.to_string().starts_with(c.message_start)) << error.to_string();
    EXPECT_FALSE(fs::exists(cache_dir() / "orders"));
    EXPECT_FALSE(fs::exists(cache_dir() / "broken"));
  }
}

// An evaluation whose conditions end after its stop (its task's own, or serve's shutdown, which
// can come first) is being abandoned: it writes neither cache, so nothing reports a result that
// no log row backs. Without a stop the same conditions write both.
TEST_F(EvaluateTaskTest, AnEvaluationStoppedBeforeItsCachesAreWrittenWritesNone) {
  struct Case {
    const char* name;
    bool task_stop;
  };
  for (const Case& c : {Case{"the task's stop", true}, Case{"serve's shutdown", false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source task;
    std::stop_source shutdown;
    TaskContext context{task.get_token(), &clock_};
    context.shutdown = shutdown.get_token();
    auto outcome =
        run_evaluate_task(input("orders"), context,
                          all_ready([&] { (c.task_stop ? task : shutdown).request_stop(); }));
    ASSERT_TRUE(std::holds_alternative<EvaluateError>(outcome.result));
    EXPECT_EQ(std::get<EvaluateError>(outcome.result).to_string(),
              "cache error: serve is shutting down, nothing written");
    EXPECT_FALSE(fs::exists(cache_dir() / "orders.json"));
    EXPECT_FALSE(fs::exists(cache_dir() / "orders"));
  }

  auto outcome = run_evaluate_task(input("orders"), TaskContext{{}, &clock_}, all_ready());
  ASSERT_TRUE(std::holds_alternative<AssetEvalResult>(outcome.result));
  EXPECT_TRUE(std::get<AssetEvalResult>(outcome.result).ready);
  EXPECT_TRUE(fs::exists(cache_dir() / "orders.json"));
  EXPECT_TRUE(fs::exists(cache_dir() / "orders" / "ready.json"));
  EXPECT_TRUE(fs::exists(cache_dir() / "orders" / "counted.json"));
  // No condition ran for real.
  EXPECT_FALSE(fs::exists(dir_ / "runs"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::reconciler
