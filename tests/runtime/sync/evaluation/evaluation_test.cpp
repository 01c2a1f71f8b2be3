/*
 * Exercises the evaluation helpers of a sync. evaluate_and_cache evaluates an asset's drift
 * conditions and writes the pretty-printed result under a cache directory, in a file named after
 * the asset. link_evaluation stores an execution/evaluation pair in the log store. A failed cache
 * write or link only emits a warning, read back through the installed log capture as short lines.
 * A refused query fails the call before anything runs or is written. Tests that inspect warnings
 * first drain the capture, so earlier events cannot leak in.
 */
#include "runtime/sync/evaluation/evaluation.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/evaluate/fake_connection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::sync::evaluation {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using kind::DesiredCondition;

// The captured events as "level target message name ...".
std::vector<std::string> take_lines() {
  std::vector<std::string> lines;
  // Taking the events drains the capture, so each call sees only what was logged since the
  // previous one. Only field names are appended, not their values, so the lines do not depend on
  // error texts.
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    std::string line =
        std::string(base::log_level_name(e.level)) + " " + e.target + " " + e.message;
    for (const auto& f : e.fields) line += " " + f.name;
    lines.push_back(line);
  }
  return lines;
}

// Wraps the condition as the sole condition of the sole on_drift entry of an asset that has only
// its name set.
compile::CompiledAsset asset_with(std::string name, DesiredCondition condition) {
  compile::CompiledAsset asset;
  asset.metadata.name = std::move(name);
  compile::ResolvedOnDriftEntry entry;
  entry.conditions.push_back(std::move(condition));
  asset.spec.on_drift.push_back(std::move(entry));
  return asset;
}

// A Command condition named 'probe'. With run {"false"} the command exits with code 1 and the
// condition is drifted; with {"true"} the asset is ready.
DesiredCondition command(std::vector<std::string> run) {
  DesiredCondition::Command c;
  c.name = "probe";
  c.run = std::move(run);
  return {c};
}

const duration::Duration kTimeout = duration::Duration::from_secs(60);

TEST(EvaluateAndCacheTest, WritesTheIndentedResultAndReturnsIt) {
  take_lines();
  auto store = log::LogStore::open("logs.db", "logs");
  ASSERT_TRUE(store.ok());
  // No connection is passed because the only condition is a command. The result's evaluation id
  // must be present and reappears as the last key of the written file.
  auto result = evaluate_and_cache(asset_with("orders", command({"false"})), nullptr, kTimeout,
                                   &*store, fs::path("cache/evaluate"));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->evaluation_id.has_value());
  EXPECT_EQ(vrel::testing::read_file("cache/evaluate/orders.json"),
            "{\n"
            "  \"assetName\": \"orders\",\n"
            "  \"ready\": false,\n"
            "  \"conditions\": [\n"
            "    {\n"
            "      \"conditionName\": \"probe\",\n"
            "      \"conditionType\": \"Command\",\n"
            "      \"status\": {\n"
            "        \"state\": \"drifted\",\n"
            "        \"reason\": \"'false' exited with code 1\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"evaluationId\": \"" +
                *result->evaluation_id +
                "\"\n"
                "}");
  // A fully successful evaluation and cache write leave no log events.
  EXPECT_TRUE(take_lines().empty());
}

TEST(EvaluateAndCacheTest, EvaluationFailureIsAnEvaluateErrorAndLeavesNoCache) {
  DesiredCondition::Sql q;
  q.name = "rows";
  q.query = "DELETE FROM t";
  vrel::testing::FakeConnection conn;
  // The non-SELECT query is refused before it reaches the connection. The fake therefore records
  // no queries and the cache path is never created.
  auto result =
      evaluate_and_cache(asset_with("orders", {q}), &conn, kTimeout, nullptr, fs::path("refused"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM t");
  EXPECT_TRUE(conn.queries.empty());
  EXPECT_FALSE(fs::exists("refused"));
}

TEST(EvaluateAndCacheTest, CacheWriteFailureOnlyWarns) {
  take_lines();
  // A regular file where the cache's parent directory belongs makes the write fail, while the
  // evaluation itself still succeeds.
  vrel::testing::write_file("blocker", "a file where the cache directory should be");
  auto result = evaluate_and_cache(asset_with("orders", command({"true"})), nullptr, kTimeout,
                                   nullptr, fs::path("blocker/evaluate"));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ready);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "warn vrel_core::runtime::sync failed to write evaluation to cache error"}));
  // No directory: nothing written, nothing said.
  write_eval_cache(std::nullopt, *result);
  EXPECT_TRUE(take_lines().empty());
}

TEST(LinkEvaluationTest, InsertsOnePairAndWarnsOnARepeat) {
  take_lines();
  auto store = log::LogStore::open("links.db", "logs");
  ASSERT_TRUE(store.ok());
  // With a null store or no evaluation id, link_evaluation does nothing and logs no warning.
  link_evaluation(nullptr, "exec", std::string("eval"));
  link_evaluation(&*store, "exec", std::nullopt);
  EXPECT_TRUE(take_lines().empty());

  link_evaluation(&*store, "exec", std::string("eval"));
  EXPECT_TRUE(take_lines().empty());
  // A second insert of the same pair fails in the store and is only warned about, so the table
  // still holds exactly one row.
  link_evaluation(&*store, "exec", std::string("eval"));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "warn vrel_core::runtime::sync failed to link evaluation to execution error"}));
  auto rows = *store->connection().prepare(
      "SELECT execution_id || '/' || evaluation_id FROM sync_evaluations");
  ASSERT_TRUE(*rows.step());
  EXPECT_EQ(rows.column_text(0), "exec/eval");
  EXPECT_FALSE(*rows.step());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync::evaluation
