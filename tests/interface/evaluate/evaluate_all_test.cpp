#include "interface/evaluate/evaluate_all.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/child.h"
#include "support/temp_dir.h"

namespace vrel::interface::evaluate {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const fs::path kTarget = fs::path(VREL_FIXTURES_DIR) / "evaluate" / "target";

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
// the tool, so this stays one scenario.
TEST(EvaluateAllTest, DuckDbConditionsRunThroughTheTool) {
  std::string path = std::string(VREL_TOOLS_DIR) + "/bin:" + std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  // The tool writes times in the session's zone.
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  base::process::Command setup;
  setup.program = "duckdb";
  setup.args = {"warehouse.db",
                "CREATE TABLE c_duck AS SELECT 1 AS id, now() AS ts "
                "UNION ALL SELECT 2, now() - INTERVAL 2 HOUR"};
  auto made = base::process::run(setup);
  if (!made.ok() || !made->status.success()) {
    GTEST_SKIP() << "the duckdb tool does not run here: "
                 << (made.ok() ? made->err : made.error().message);
  }
  EXPECT_EQ(run({"c_duck"}, {}, fs::path("cache")),
            R"([{"assetName":"c_duck","conditions":[)"
            R"({"conditionName":"has_rows","conditionType":"SQL","status":{"state":"ready"}},)"
            R"({"conditionName":"recent","conditionType":"Freshness","status":{"state":"ready"}}],)"
            R"("ready":true}])");
}

}  // namespace
}  // namespace vrel::interface::evaluate
