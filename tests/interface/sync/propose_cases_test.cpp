// Data-driven proposals: every folder under tests/fixtures/sync/propose holds `call.json` (the
// selectors, excludes, sync type, optional stage list, whether to pass a cache directory, and
// optionally `resourcesFrom`, another case whose resources it shares) and `resources/`, which
// is compiled into a fresh target first. The expectation is `error.txt` with the exact error
// text or `expected.json`: the returned array, indented in its own key order, with every
// `_yaml` (checked against the asset file byte for byte) shown as "<assets/NAME.yaml>".
// `cached.txt` lists the evaluation-cache files the call must leave. Each case runs in its own
// working directory, where DuckDB databases are made. VREL_UPDATE_FIXTURES=1 rewrites the
// expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "interface/sync/propose.h"
#include "runtime/compile/compile.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace vrel::interface::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

const fs::path kCasesDir = fs::path(VREL_FIXTURES_DIR) / "sync" / "propose";

std::vector<std::string> texts(const nlohmann::json& list) {
  return list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::string listing(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return text;
}

class ProposeCaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  ~ProposeCaseTest() override { fs::current_path(vrel::testing::test_root()); }
};

TEST_P(ProposeCaseTest, MatchesExpectation) {
  const fs::path dir = kCasesDir / GetParam();
  const bool update = std::getenv("VREL_UPDATE_FIXTURES") != nullptr;
  const nlohmann::json call = nlohmann::json::parse(read_file(dir / "call.json"));
  const fs::path resources = kCasesDir / call.value("resourcesFrom", GetParam()) / "resources";
  // A case whose resources hold a DuckDB Connection evaluates through the duckdb tool.
  for (const auto& file : fs::directory_iterator(resources)) {
    if (read_file(file.path()).find("type: duckdb") != std::string::npos) {
      VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
    }
  }

  TempDir work;
  fs::current_path(work.path());
  const fs::path target = work / "target";
  auto compiled = runtime::compile::compile(resources, target, std::nullopt);
  ASSERT_TRUE(compiled.ok()) << compiled.error().to_string();

  std::optional<std::string> stages;
  if (call.contains("stages")) stages = call["stages"].get<std::string>();
  std::optional<fs::path> cache_dir;
  if (call.value("cacheDir", false)) cache_dir = work / "cache";
  auto proposals = propose_sync(target, texts(call["selectors"]), texts(call["excludes"]),
                                call["syncType"].get<std::string>(), stages, cache_dir,
                                std::nullopt, std::nullopt);
  EXPECT_FALSE(fs::exists(work / "ran")) << "a proposal must run no stage";

  std::string outcome;
  if (proposals.ok()) {
    const std::string text = proposals_json(*proposals);
    auto array = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(base::json::dump_compact(array), text) << "the array must be compact";
    for (auto& proposal : array) {
      const std::string asset = proposal["asset"];
      EXPECT_EQ(proposal["_yaml"], read_file(target / "assets" / (asset + ".yaml"))) << asset;
      proposal["_yaml"] = "<assets/" + asset + ".yaml>";
    }
    outcome = array.dump(2) + "\n";
  }
  const std::string cached = listing(work / "cache");

  if (update) {
    fs::remove(dir / "expected.json");
    fs::remove(dir / "error.txt");
    fs::remove(dir / "cached.txt");
    if (proposals.ok()) {
      write_file(dir / "expected.json", outcome);
    } else {
      write_file(dir / "error.txt", proposals.error().to_string() + "\n");
    }
    if (!cached.empty()) write_file(dir / "cached.txt", cached);
    GTEST_SKIP() << "expectations rewritten";
  }

  EXPECT_EQ(cached, fs::exists(dir / "cached.txt") ? read_file(dir / "cached.txt") : "");
  if (fs::exists(dir / "error.txt")) {
    ASSERT_FALSE(proposals.ok()) << "proposed although an error was expected";
    EXPECT_EQ(proposals.error().to_string(),
              vrel::testing::without_final_newlines(read_file(dir / "error.txt")));
    return;
  }
  ASSERT_TRUE(proposals.ok()) << proposals.error().to_string();
  EXPECT_EQ(outcome, read_file(dir / "expected.json"));
}

// A stopped call proposes nothing and says so with the one wording of a stop.
TEST(ProposeSyncTest, AStoppedCallFailsAsStopped) {
  std::stop_source stop;
  stop.request_stop();
  const std::vector<std::string> selectors{"a_cmd"};
  auto proposals =
      propose_sync(fs::path(VREL_FIXTURES_DIR) / "evaluate" / "target", selectors, {}, "sync",
                   std::nullopt, fs::path("cache"), std::nullopt, std::nullopt, stop.get_token());
  ASSERT_FALSE(proposals.ok());
  EXPECT_EQ(proposals.error().to_string(),
            "evaluate error: evaluation was stopped before it finished");
  EXPECT_FALSE(fs::exists("stopped"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProposeCaseTest,
                         ::testing::ValuesIn(vrel::testing::subdirectory_names(kCasesDir)),
                         [](const auto& info) { return info.param; });

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::sync
