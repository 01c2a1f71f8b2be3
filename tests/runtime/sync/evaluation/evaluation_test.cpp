#include "runtime/sync/evaluation/evaluation.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/evaluate/fake_connection.h"
#include "support/temp_dir.h"

namespace vrel::runtime::sync::evaluation {
namespace {

namespace fs = std::filesystem;
using kind::DesiredCondition;

class CaptureSink : public base::LogSink {
 public:
  bool enabled(base::LogLevel, std::string_view) const override { return true; }
  void write(const base::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    std::string line = std::string(base::log_level_name(event.level)) + " " +
                       std::string(event.target) + " " + std::string(event.message);
    for (const auto& f : event.fields) line += " " + f.name;
    lines_.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

CaptureSink& capture() {
  static CaptureSink* sink = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    EXPECT_TRUE(base::install_log_sink(std::move(owned)));
    return raw;
  }();
  return *sink;
}

compile::CompiledAsset asset_with(std::string name, DesiredCondition condition) {
  compile::CompiledAsset asset;
  asset.metadata.name = std::move(name);
  compile::ResolvedOnDriftEntry entry;
  entry.conditions.push_back(std::move(condition));
  asset.spec.on_drift.push_back(std::move(entry));
  return asset;
}

DesiredCondition command(std::vector<std::string> run) {
  DesiredCondition::Command c;
  c.name = "probe";
  c.run = std::move(run);
  return {c};
}

const duration::Duration kTimeout = duration::Duration::from_secs(60);

TEST(EvaluateAndCacheTest, WritesTheIndentedResultAndReturnsIt) {
  capture().take();
  auto store = log::LogStore::open("logs.db", "logs");
  ASSERT_TRUE(store.ok());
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
  EXPECT_TRUE(capture().take().empty());
}

TEST(EvaluateAndCacheTest, EvaluationFailureIsAnEvaluateErrorAndLeavesNoCache) {
  DesiredCondition::Sql q;
  q.name = "rows";
  q.query = "DELETE FROM t";
  vrel::testing::FakeConnection conn;
  auto result =
      evaluate_and_cache(asset_with("orders", {q}), &conn, kTimeout, nullptr, fs::path("refused"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "evaluate error: SQL query must be a single SELECT statement (read-only direct "
            "access): DELETE FROM t");
  EXPECT_TRUE(conn.queries.empty());
  EXPECT_FALSE(fs::exists("refused"));
}

TEST(EvaluateAndCacheTest, CacheWriteFailureOnlyWarns) {
  capture().take();
  vrel::testing::write_file("blocker", "a file where the cache directory should be");
  auto result = evaluate_and_cache(asset_with("orders", command({"true"})), nullptr, kTimeout,
                                   nullptr, fs::path("blocker/evaluate"));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ready);
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "warn vrel_core::runtime::sync failed to write evaluation to cache error"}));
  // No directory: nothing written, nothing said.
  write_eval_cache(std::nullopt, *result);
  EXPECT_TRUE(capture().take().empty());
}

TEST(LinkEvaluationTest, InsertsOnePairAndWarnsOnARepeat) {
  capture().take();
  auto store = log::LogStore::open("links.db", "logs");
  ASSERT_TRUE(store.ok());
  link_evaluation(nullptr, "exec", std::string("eval"));
  link_evaluation(&*store, "exec", std::nullopt);
  EXPECT_TRUE(capture().take().empty());

  link_evaluation(&*store, "exec", std::string("eval"));
  EXPECT_TRUE(capture().take().empty());
  link_evaluation(&*store, "exec", std::string("eval"));
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "warn vrel_core::runtime::sync failed to link evaluation to execution error"}));
  auto rows = *store->connection().prepare(
      "SELECT execution_id || '/' || evaluation_id FROM sync_evaluations");
  ASSERT_TRUE(*rows.step());
  EXPECT_EQ(rows.column_text(0), "exec/eval");
  EXPECT_FALSE(*rows.step());
}

}  // namespace
}  // namespace vrel::runtime::sync::evaluation
