#include "interface/evaluate/evaluate_all.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/process/child.h"
#include "runtime/compile/compile.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::interface::evaluate {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const fs::path kTarget = fs::path(VREL_FIXTURES_DIR) / "evaluate" / "target";
const fs::path kToolsBin = fs::path(VREL_TOOLS_DIR) / "bin";

// Runs the duckdb tool found on PATH; "" when it succeeds, else what went wrong.
std::string run_tool(std::vector<std::string> args) {
  base::process::Command tool;
  tool.program = "duckdb";
  tool.args = std::move(args);
  auto ran = base::process::run(tool);
  if (!ran.ok()) return ran.error().to_string();
  return ran->status.success() ? "" : ran->err;
}

std::string run(const Names& selectors, const Names& excludes,
                const std::optional<fs::path>& cache_dir, bool dry_run = false) {
  auto result = evaluate_all(kTarget, selectors, excludes, cache_dir, dry_run);
  return result.ok() ? *result : "error: " + result.error().to_string();
}

TEST(EvaluateAllTest, ResultsComeSortedByNameWithSortedKeysAndAreCached) {
  EXPECT_EQ(
      run({"b_drift", "a_cmd"}, {}, fs::path("cache")),
      R"([{"assetName":"a_cmd","conditions":[{"conditionName":"ok","conditionType":"Command",)"
      R"("status":{"state":"ready"}}],"ready":true},)"
      R"({"assetName":"b_drift","conditions":[{"conditionName":"gate","conditionType":"Command",)"
      R"("status":{"reason":"'false' exited with code 1","state":"drifted"}}],"ready":false}])");
  EXPECT_EQ(vrel::testing::read_file("cache/a_cmd.json"),
            "{\n  \"assetName\": \"a_cmd\",\n  \"ready\": true,\n  \"conditions\": [\n    {\n"
            "      \"conditionName\": \"ok\",\n      \"conditionType\": \"Command\",\n"
            "      \"status\": {\n        \"state\": \"ready\"\n      }\n    }\n  ]\n}");
  EXPECT_TRUE(fs::exists("cache/b_drift.json"));
}

TEST(EvaluateAllTest, WithoutCacheDirTheStateDirectoryCacheIsUsed) {
  EXPECT_EQ(run({"f_empty"}, {}, std::nullopt),
            R"([{"assetName":"f_empty","conditions":[],"ready":true}])");
  EXPECT_TRUE(fs::exists(fs::path(std::getenv("HOME")) / ".vrel/cache/evaluate/f_empty.json"));
}

TEST(EvaluateAllTest, EmptySelectionIsAnEmptyArrayInBothModes) {
  EXPECT_EQ(run({"a_cmd"}, {"a_cmd"}, fs::path("cache")), "[]");
  EXPECT_EQ(run({"a_cmd"}, {"a_cmd"}, fs::path("cache"), true), "[]");
}

TEST(EvaluateAllTest, TheFirstFailingAssetByNameDecides) {
  vrel::testing::write_file("blocker", "a file where the cache directory should be");
  struct Case {
    Names selectors;
    std::optional<fs::path> cache_dir;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {{"e_broken", "d_nofresh", "a_cmd"},
       fs::path("c1"),
       "error: condition 'fresh' requires a DB connection, but none is configured"},
      {{"e_broken", "f_empty"}, fs::path("c2"), "error: failed to parse compiled asset: "},
      {{"no_such_asset"}, fs::path("c3"), "error: compile error: "},
      {{"a_cmd"}, fs::path("blocker"), "error: cache error: I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    std::string got = run(c.selectors, {}, c.cache_dir);
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
  }
  // Assets that succeeded keep their cache files although the call failed.
  EXPECT_TRUE(fs::exists("c1/a_cmd.json"));
  EXPECT_TRUE(fs::exists("c2/f_empty.json"));
}

// A stop is told as a stop (never as a timeout), and nothing of the stopped call is cached.
TEST(EvaluateAllTest, AStoppedCallFailsAsStoppedAndCachesNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto result =
      evaluate_all(kTarget, Names{"a_cmd"}, {}, fs::path("stopped"), false, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "evaluation was stopped before it finished");
  EXPECT_FALSE(fs::exists("stopped"));
}

TEST(EvaluateAllTest, DryRunPreviewsConditionsWithoutRunningOrCaching) {
  EXPECT_EQ(run({"f_empty", "c_duck"}, {}, fs::path("dry"), true),
            R"([{"assetName":"c_duck","conditions":[)"
            R"({"evaluateCacheTtl":null,"interval":null,"name":"has_rows",)"
            R"("query":"SELECT count(*) = 2 FROM c_duck;","type":"SQL"},)"
            R"({"checkAt":"0 * * * *","column":"ts","evaluateCacheTtl":"5m","interval":"10m",)"
            R"("maxAge":"1h","name":"recent","timeout":"2m","type":"Freshness"}]},)"
            R"({"assetName":"f_empty","conditions":[]}])");
  EXPECT_FALSE(fs::exists("dry"));
  std::string broken = run({"e_broken"}, {}, std::nullopt, true);
  EXPECT_EQ(broken.rfind("error: failed to parse compiled asset: ", 0), 0u) << broken;
}

// SQL and Freshness through the duckdb command-line tool (the test stand-in); each call starts
// the tool, so this stays one scenario. The table's TIMESTAMP holds UTC: the caller's zone must
// not move it (the tool's session takes its zone from TZ).
TEST(EvaluateAllTest, DuckDbConditionsRunThroughTheTool) {
  vrel::testing::ScopedEnv path = vrel::testing::ScopedEnv::path_with(kToolsBin);
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  ASSERT_EQ(run_tool({"warehouse.db",
                      "CREATE TABLE c_duck AS SELECT 1 AS id, now() AT TIME ZONE 'UTC' AS ts "
                      "UNION ALL SELECT 2, now() AT TIME ZONE 'UTC' - INTERVAL 2 HOUR"}),
            "");
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    vrel::testing::ScopedEnv tz("TZ", zone);
    EXPECT_EQ(
        run({"c_duck"}, {}, fs::path("cache")),
        R"([{"assetName":"c_duck","conditions":[)"
        R"({"conditionName":"has_rows","conditionType":"SQL","status":{"state":"ready"}},)"
        R"({"conditionName":"recent","conditionType":"Freshness","status":{"state":"ready"}}],)"
        R"("ready":true}])");
  }
}

// `count` assets named <prefix>1.. on the given connection, each with a SQL condition and, when
// `column` is set, a Freshness condition on that column of its own table.
std::string assets_on(const std::string& prefix, int count, const std::string& connection,
                      const std::string& column = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: " + prefix +
            std::to_string(i) + "}\nspec:\n  connection: " + connection +
            "\n  onDrift: [{conditions: " + (column.empty() ? "plain" : "timed") +
            ", sync: noop}]\n";
  }
  return text;
}

const char* const kShared = R"(---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: plain}
spec:
  - {type: SQL, name: answers, query: SELECT true}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: timed}
spec:
  - {type: SQL, name: answers, query: SELECT true}
  - {type: Freshness, name: recent, maxAge: 1h, interval: 5m, column: at}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: noop}
spec:
  run: {type: Command, args: ["true"]}
)";

std::string connection_doc(const std::string& name, const std::string& path) {
  return "---\napiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {name: " + name +
         "}\nspec: {type: duckdb, path: '" + path + "'}\n";
}

// Compiles the resources into dir/target.
void compile_workspace(const fs::path& dir, const std::string& resources) {
  vrel::testing::write_file(dir / "res" / "all.yaml", std::string(kShared) + resources);
  auto compiled = runtime::compile::compile(dir / "res", dir / "target", std::nullopt);
  ASSERT_TRUE(compiled.ok()) << compiled.error().to_string();
}

// Every asset of dir/target; database paths stay relative to the working directory.
std::string evaluate_target(const fs::path& dir) {
  auto result = evaluate_all(dir / "target", Names{}, Names{}, dir / "cache", false);
  return result.ok() ? *result : "error: " + result.error().to_string();
}

// Tool processes on one database file lock each other out: assets that share the file, through
// one connection or two, are evaluated one at a time, call after call.
TEST(EvaluateAllTest, AssetsSharingADuckDbFileNeverCollide) {
  vrel::testing::ScopedEnv path = vrel::testing::ScopedEnv::path_with(kToolsBin);
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  ASSERT_EQ(run_tool({"shared.db",
                      "CREATE TABLE x1 AS SELECT now() AT TIME ZONE 'UTC' AS at; "
                      "CREATE TABLE x2 AS FROM x1; CREATE TABLE y1 AS FROM x1"}),
            "");
  vrel::testing::TempDir dir;
  compile_workspace(dir.path(),
                    connection_doc("one", "shared.db") + connection_doc("two", "./shared.db") +
                        assets_on("x", 2, "one", "at") + assets_on("y", 1, "two", "at"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string got = evaluate_target(dir.path());
    EXPECT_EQ(got.find("error"), std::string::npos) << got;
    EXPECT_EQ(got.find("drifted"), std::string::npos) << got;
  }
}

// With a tool that fails whenever two runs overlap on one database, and that holds a run on a.db
// until a run on b.db has happened: a.db's assets take turns, and b.db's asset runs beside them.
TEST(EvaluateAllTest, OneDatabaseAtATimeWhileOtherDatabasesRunAlongside) {
  vrel::testing::TempDir bin;
  vrel::testing::write_file(
      bin / "duckdb",
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")\n"
      "mkdir \"$1.busy\" 2>/dev/null || { echo \"Conflicting lock is held on $1\" >&2; exit 1; }\n"
      "case \"$1\" in\n"
      "  *a.db) i=0; while [ ! -e \"$d/b-ran\" ]; do\n"
      "      i=$((i+1)); if [ $i -gt 1200 ]; then rmdir \"$1.busy\"; echo 'b.db never ran' >&2;"
      " exit 1; fi\n"
      "      sleep 0.05; done ;;\n"
      "  *) : > \"$d/b-ran\" ;;\n"
      "esac\n"
      "sleep 0.1\n"
      "rmdir \"$1.busy\"\n"
      "echo '[{\"ok\":true}]'\n");
  fs::permissions(bin / "duckdb", fs::perms::owner_all);
  vrel::testing::ScopedEnv path = vrel::testing::ScopedEnv::path_with(bin.path());
  fs::create_directories("sub");
  vrel::testing::TempDir dir;
  compile_workspace(dir.path(), connection_doc("a1", "a.db") + connection_doc("a2", "sub/../a.db") +
                                    connection_doc("b", "b.db") + assets_on("p", 2, "a1") +
                                    assets_on("q", 2, "a2") + assets_on("r", 1, "b"));
  std::string got = evaluate_target(dir.path());
  EXPECT_EQ(got.find("error"), std::string::npos) << got;
  EXPECT_EQ(got.find("drifted"), std::string::npos) << got;
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::evaluate
