// Executing a proposal under the sync lock of the working directory's workspace, with real `sh`
// steps: what of the proposal is read, the checks that come before the lock, a free, held and
// expired lock, the release on every exit path, and the holder-checked release.
#include "interface/sync/execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/compile/compile.h"
#include "runtime/config/vrel_config.h"
#include "support/heap_peak.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::interface::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::take_warning_lines;
using vrel::testing::TempDir;
using vrel::testing::write_file;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lock_record(const std::string& holder, std::int64_t acquired, int ttl) {
  return nlohmann::json{
      {"execution_id", holder}, {"acquired_at_epoch_secs", acquired}, {"ttl_secs", ttl}}
      .dump();
}

// Works in a fresh workspace: `vrel.yaml` puts the state directory at `state`, and the asset
// "orders" is compiled with the Sync given as YAML (its `spec`) and a Command condition that
// holds once the file `built` exists.
class ExecuteProposalTest : public ::testing::Test {
 protected:
  ExecuteProposalTest() {
    fs::current_path(dir_.path());
    write_file("vrel.yaml", "vrelDir: state\n");
    take_warning_lines();
  }
  ~ExecuteProposalTest() override { fs::current_path(vrel::testing::test_root()); }

  std::string asset_yaml(const std::string& sync_spec) {
    write_file("resources/orders.yaml",
               "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: orders\n"
               "spec:\n  onDrift:\n    - conditions: built\n      sync: build\n---\n"
               "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata:\n  name: built\n"
               "spec:\n  - type: Command\n    name: built\n    run: [test, -f, built]\n    "
               "interval: 5m\n---\n"
               "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: build\nspec:\n" +
                   sync_spec);
    auto compiled = runtime::compile::compile("resources", "target", std::nullopt);
    EXPECT_TRUE(compiled.ok()) << compiled.error().to_string();
    return read_file("target/assets/orders.yaml");
  }

  std::string proposal(const std::string& sync_spec) {
    return nlohmann::json{{"_yaml", asset_yaml(sync_spec)}, {"asset", "orders"}}.dump();
  }

  std::string execute(const std::string& proposal_json, const std::string& sync_type = "sync",
                      const std::optional<std::string>& stages = std::nullopt,
                      const std::optional<fs::path>& cache_dir = std::nullopt) {
    auto done = execute_sync_proposal(proposal_json, sync_type, stages, cache_dir, false);
    return done.ok() ? *done : "error: " + done.error().to_string();
  }

  const fs::path lock_file_ = "state/locks/orders.lock";
  TempDir dir_;
};

const char* const kBuild =
    "  run:\n    type: Command\n    args: [sh, -c, 'cat state/locks/orders.lock; touch built']\n";

TEST(SyncFromCompiledRequestTest, DefaultTimeoutIsTheConfigurationDefault) {
  EXPECT_EQ(SyncFromCompiledRequest{}.default_timeout,
            runtime::config::VrelConfig::default_config().default_timeout);
}

TEST_F(ExecuteProposalTest, RunsUnderItsOwnLockAndReleasesIt) {
  nlohmann::json full = nlohmann::json::parse(proposal(kBuild));
  full["stages"] = {{{"stage", "pre"}, {"args", {"false"}}}};  // ignored: the arguments decide
  full["syncType"] = "other";
  const std::string text = execute(full.dump(), "sync", std::nullopt, fs::path("cache"));
  auto result = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"executionId", "assetName", "syncType", "stages",
                                            "success"}));
  EXPECT_EQ(result["success"], true);
  ASSERT_EQ(result["stages"].size(), 1u);

  // While the step ran the lock named a holder of this call, never the execution itself.
  auto held = nlohmann::json::parse(result["stages"][0]["stdout"].get<std::string>());
  EXPECT_EQ(held["ttl_secs"], 3600);
  EXPECT_EQ(held["execution_id"].get<std::string>().size(), 36u);
  EXPECT_NE(held["execution_id"], result["executionId"]);
  EXPECT_FALSE(fs::exists(lock_file_));
  // No stage list: the asset was evaluated again into the given cache.
  EXPECT_NE(read_file("cache/orders.json").find("\"ready\": true"), std::string::npos);
  EXPECT_TRUE(take_warning_lines().empty());
}

// The largest `lockTtlSeconds` the configuration takes, and the largest whole seconds the clocks
// hold: the lock's lease reaches past the clocks' range, never runs out, and the step runs.
TEST_F(ExecuteProposalTest, ATtlBeyondTheClocksRangeNeverRunsOut) {
  for (const std::string ttl : {"18446744073709551615", "9223372036"}) {
    SCOPED_TRACE(ttl);
    write_file("vrel.yaml", "vrelDir: state\nlockTtlSeconds: " + ttl + "\n");
    fs::remove("built");
    const std::string text = execute(proposal(kBuild));
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    auto result = nlohmann::json::parse(text);
    EXPECT_EQ(result["success"], true);
    ASSERT_EQ(result["stages"].size(), 1u);
    auto held = nlohmann::json::parse(result["stages"][0]["stdout"].get<std::string>());
    EXPECT_EQ(held["ttl_secs"], 9223372036u);
    EXPECT_TRUE(fs::exists("built"));
    EXPECT_FALSE(fs::exists(lock_file_));
  }
  EXPECT_TRUE(take_warning_lines().empty());
}

TEST_F(ExecuteProposalTest, ProposalAndArgumentsAreCheckedBeforeTheLock) {
  const std::string yaml = asset_yaml(kBuild);
  struct Case {
    std::string proposal;
    const char* sync_type;
    std::optional<std::string> stages;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "sync", std::nullopt, "error: expected ident at line 1 column 2"},
      {"[]", "sync", std::nullopt, "error: proposal missing _yaml field"},
      {"{}", "sync", std::nullopt, "error: proposal missing _yaml field"},
      {R"({"_yaml": null})", "sync", std::nullopt, "error: proposal missing _yaml field"},
      {R"({"_yaml": 3})", "sync", std::nullopt, "error: proposal missing _yaml field"},
      {R"({"_yaml": "kind: [unclosed"})", "sync", std::nullopt,
       "error: failed to parse compiled asset: "},
      {nlohmann::json{{"_yaml", yaml}}.dump(), "Sync", std::nullopt,
       "error: invalid sync_type: Sync"},
      {nlohmann::json{{"_yaml", yaml}}.dump(), "sync", "run,,",
       "error: stage '' is not defined "
       "in sync spec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proposal);
    const std::string got = execute(c.proposal, c.sync_type, c.stages);
    EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << got;
  }
  EXPECT_FALSE(fs::exists("state")) << "no lock may be touched";
  EXPECT_FALSE(fs::exists("built"));
}

// The asset name of a proposal becomes lock, cache and log file names: one that the name rule
// refuses ends the call before any path is built, and the error text never carries its bytes.
TEST_F(ExecuteProposalTest, AnAssetNameTheNameRuleRefusesTouchesNoFile) {
  const std::string yaml = asset_yaml(kBuild);
  const std::string control = "metadata.name must not contain control characters";
  const std::string separators =
      "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)";
  struct Case {
    std::string name;  // as a double-quoted YAML scalar
    std::string rule;
  };
  const Case cases[] = {
      {R"("ord\nrs")", control}, {R"("ord\0rs")", control},
      {R"("ord\trs")", control}, {R"("../orders")", separators},
      {R"("a/b")", separators},  {R"("")", "metadata.name must not be empty"},
  };
  const std::string needle = "\n  name: orders\n";
  ASSERT_NE(yaml.find(needle), std::string::npos) << yaml;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string renamed = yaml;
    renamed.replace(renamed.find(needle), needle.size(), "\n  name: " + c.name + "\n");
    const std::string got =
        execute(nlohmann::json{{"_yaml", renamed}}.dump(), "sync", std::nullopt, fs::path("cache"));
    EXPECT_EQ(got, "error: failed to parse compiled asset: invalid spec for kind Asset: " + c.rule);
  }
  EXPECT_FALSE(fs::exists("state")) << "no lock may be touched";
  EXPECT_FALSE(fs::exists("cache"));
  EXPECT_FALSE(fs::exists("built"));
}

TEST_F(ExecuteProposalTest, LockHeldByAnotherLiveHolderRunsNothingAndStays) {
  const std::string proposal_json = proposal(kBuild);
  const std::string other = lock_record("someone-else", now_secs(), 3600);
  write_file(lock_file_, other);
  EXPECT_EQ(execute(proposal_json), "error: failed to acquire sync lock for asset 'orders'");
  EXPECT_FALSE(fs::exists("built"));
  EXPECT_EQ(read_file(lock_file_), other);

  // Once it has expired, it is taken over; afterwards no lock is left.
  write_file(lock_file_, lock_record("someone-else", 1, 60));
  auto result = nlohmann::json::parse(execute(proposal_json));
  EXPECT_EQ(result["success"], true);
  EXPECT_TRUE(fs::exists("built"));
  EXPECT_FALSE(fs::exists(lock_file_));
}

TEST_F(ExecuteProposalTest, LockIsReleasedOnEveryOutcome) {
  struct Case {
    const char* what;
    std::string sync_spec;
    const char* outcome;
  };
  const Case cases[] = {
      {"failing stage", "  run:\n    type: Command\n    args: [sh, -c, 'exit 3']\n",
       R"("success":false})"},
      {"workflow error", "  run:\n    type: Command\n    args: [vrel-no-such-program]\n",
       "error: failed to spawn process: vrel-no-such-program: No such file or directory"},
      {"step timeout", "  run:\n    type: Command\n    args: [sleep, '30']\n    timeout: 0s\n",
       "error: sync step 'run' timed out after 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = execute(proposal(c.sync_spec));
    EXPECT_TRUE(got.ends_with(c.outcome)) << got;
    EXPECT_TRUE(fs::exists("state/locks"));
    EXPECT_FALSE(fs::exists(lock_file_));
  }

  // A log store that cannot be opened fails after the lock was taken, and releases it.
  SyncFromCompiledRequest request;
  request.asset_yaml = asset_yaml(kBuild);
  request.sync_type = "sync";
  request.project_dir = ".";
  request.db_path = "no-such-dir/logs.db";
  request.logs_dir = "logs";
  auto failed = sync_from_compiled(request);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("log error: sqlite error: ", 0), 0u)
      << failed.error().to_string();
  EXPECT_FALSE(fs::exists("built"));
  EXPECT_FALSE(fs::exists(lock_file_));
  EXPECT_TRUE(take_warning_lines().empty());
}

TEST_F(ExecuteProposalTest, ReleaseLeavesALockThatAnotherHolderTookOver) {
  // The step plays the part of a second acquirer that took the lock after it expired.
  const std::string takeover = lock_record("next-holder", now_secs(), 3600);
  write_file("takeover.json", takeover);
  auto result =
      nlohmann::json::parse(execute(proposal("  run:\n    type: Command\n    args: [sh, -c, 'cp "
                                             "takeover.json state/locks/orders.lock']\n")));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(read_file(lock_file_), takeover);
  EXPECT_EQ(
      take_warning_lines(),
      (std::vector<std::string>{"vrel_core::interface::sync sync lock was taken over by another "
                                "holder, left in place asset_name=orders"}));
}

TEST_F(ExecuteProposalTest, AFailedReleaseOnlyWarns) {
  auto result = nlohmann::json::parse(
      execute(proposal("  run:\n    type: Command\n"
                       "    args: [sh, -c, 'rm -r state/locks && echo file > state/locks']\n")));
  EXPECT_EQ(result["success"], true);
  EXPECT_TRUE(vrel::testing::lines_begin_with(take_warning_lines(),
                                              {"vrel_core::interface::sync failed to release sync "
                                               "lock asset_name=orders error=I/O error: "}));
}

TEST_F(ExecuteProposalTest, WorkspaceConfigurationProblemsAreLockStorageErrors) {
  const std::string proposal_json = proposal(kBuild);
  struct Case {
    const char* config;
    const char* error;
  };
  const Case cases[] = {
      {"backend:\n  type: ftp\n",
       "error: lock storage error: I/O error: unknown backend type: ftp"},
      {"lockTtlSeconds: [1]\n", "error: lock storage error: I/O error: yaml parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    write_file("vrel.yaml", c.config);
    const std::string got = execute(proposal_json);
    EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << got;
    EXPECT_FALSE(fs::exists("built"));
  }
}

TEST_F(ExecuteProposalTest, DryRunPreviewsWithoutLockOrLogStore) {
  SyncFromCompiledRequest request;
  request.asset_yaml =
      asset_yaml("  pre:\n    type: Command\n    args: [echo, pre]\n" + std::string(kBuild));
  request.sync_type = "sync";
  request.stages = "run";
  request.project_dir = ".";
  request.db_path = "no-such-dir/logs.db";
  request.logs_dir = "logs";
  request.dry_run = true;
  auto preview = sync_from_compiled(request);
  ASSERT_TRUE(preview.ok()) << preview.error().to_string();
  EXPECT_EQ(*preview, R"({"assetName":"orders","syncType":"sync","stages":[{"stage":"run","args":)"
                      R"(["sh","-c","cat state/locks/orders.lock; touch built"]}]})");
  EXPECT_FALSE(fs::exists("state"));
  EXPECT_FALSE(fs::exists("built"));
}

// A step's output is held while it runs and returned in the result's text: the call holds about
// one extra copy of that text at its peak, however the output arrived. Output that is not UTF-8
// becomes text three times its size (U+FFFD for each byte), and costs one extra copy of that.
TEST_F(ExecuteProposalTest, OutputCostsAboutOneExtraCopyOfItsText) {
  constexpr std::size_t kBytes = 4 << 20;
  struct Case {
    const char* what;
    const char* byte;  // as `tr` reads it
    std::string text_of_byte;
  };
  const Case cases[] = {{"UTF-8", "a", "a"}, {"not UTF-8", "\\377", "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string spec = "  run:\n    type: Command\n    args: [sh, -c, 'head -c " +
                             std::to_string(kBytes) + " /dev/zero | tr ''\\0'' ''" + c.byte +
                             "''']\n";
    const std::string proposed = proposal(spec);
    std::string text;
    const std::size_t peak = testing::peak_heap_bytes([&] { text = execute(proposed); });
    const std::size_t text_size = kBytes * c.text_of_byte.size();
    EXPECT_LT(peak, text_size * 9 / 4 + (2 << 20)) << peak;
    auto result = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(result.is_object()) << text.substr(0, 200);
    const std::string& out = result["stages"][0]["stdout"].get_ref<const std::string&>();
    EXPECT_EQ(out.size(), text_size);
    EXPECT_EQ(out.substr(out.size() - c.text_of_byte.size()), c.text_of_byte);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::sync
