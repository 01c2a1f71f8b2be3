// Export runs that overlap in one dataset: two log stores (two serves sharing a workspace through
// a bucket, or serve's final export meeting a gated one) load and merge in every interleaving,
// against a warehouse that keeps its tables in memory and reads the export's MERGE as BigQuery
// would. Every row of both runs must reach the target, and each watermark may cover only rows
// its run merged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_connection.h"
#include "runtime/export/export_run.h"
#include "runtime/export/watermark.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::exporting {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::ConnectionError;
using vrel::testing::ConnectionResult;
using vrel::testing::SqlDialect;
using vrel::testing::TempDir;

constexpr ExportTable kEvaluateLogs(ExportTable::Id::kEvaluateLogs);

// Tables as lists of JSON rows. A load replaces its table; the MERGE inserts the staging rows
// whose (evaluation_id, condition_name) the target lacks. `before_merge` runs as a MERGE starts,
// so a test can slip another run's work in between a load and its MERGE. Single-threaded.
class MemoryWarehouse : public vrel::testing::ExportWarehouse {
 public:
  mutable std::map<std::string, std::vector<nlohmann::json>> tables;
  mutable std::function<void()> before_merge;

  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const base::Bound&) const override {
    std::vector<nlohmann::json> rows;
    const std::string text = vrel::testing::read_file(path);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      rows.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    tables[std::string(dataset) + "." + std::string(table)] = std::move(rows);
    return {};
  }

  ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                    const base::Bound&) const override {
    tables.erase(std::string(dataset) + "." + std::string(table));
    return {};
  }

  ConnectionResult<void> execute_sql(std::string_view sql, const base::Bound&) const override {
    static const std::regex kMerge("MERGE `([^`]+)` T USING `([^`]+)` S ON .*");
    std::cmatch match;
    if (!std::regex_match(sql.data(), sql.data() + sql.size(), match, kMerge)) {
      return base::Err{ConnectionError::query("unknown statement")};
    }
    if (before_merge) std::exchange(before_merge, nullptr)();
    auto staging = tables.find(match[2].str());
    if (staging == tables.end()) return base::Err{ConnectionError::query("no staging table")};
    std::vector<nlohmann::json>& target = tables[match[1].str()];
    std::set<std::pair<std::string, std::string>> keys;
    for (const auto& row : target) keys.emplace(row["evaluation_id"], row["condition_name"]);
    for (const auto& row : staging->second) {
      if (keys.emplace(row["evaluation_id"], row["condition_name"]).second) target.push_back(row);
    }
    return {};
  }
};

// One serve's state: its log store and watermark directory.
struct Workspace {
  TempDir state;
  std::optional<log::LogStore> store;

  explicit Workspace(const std::vector<std::string>& evaluation_ids) {
    auto opened = log::LogStore::open(state / "logs.db", state / "logs");
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    store.emplace(std::move(opened).value());
    for (const std::string& id : evaluation_ids) {
      auto done = store->connection().exec(
          ("INSERT INTO evaluate_logs VALUES ('" + id +
           "', 'c', 'a', 'SQL', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', "
           "'Ready', '', '2024-01-01')")
              .c_str());
      EXPECT_TRUE(done.ok()) << done.error().to_string();
    }
  }
  std::vector<ExportResult> run(const Connection& warehouse, const config::ExportConfig& settings) {
    const ExportContext context{warehouse, *store, state / "watermarks", nullptr, settings, {}};
    const ExportTable tables[] = {kEvaluateLogs};
    return export_all(context, tables);
  }
  std::int64_t watermark() const {
    auto read = read_watermark(state / "watermarks", kEvaluateLogs);
    return read.ok() ? *read : -1;
  }
};

std::vector<std::string> target_ids(const MemoryWarehouse& warehouse) {
  std::vector<std::string> ids;
  auto target = warehouse.tables.find("logs.evaluate_logs");
  if (target == warehouse.tables.end()) return ids;
  for (const auto& row : target->second) ids.push_back(row["evaluation_id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class OverlappingRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.dataset = "logs"; }

  TempDir tmp_;
  vrel::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  config::ExportConfig settings_;
};

// Load A, load B, MERGE B, MERGE A: with one staging table shared by all runs, A's MERGE read
// B's rows, and A's rows never reached the target while its watermark moved past them.
TEST_F(OverlappingRunsTest, EveryRowOfTwoStoresReachesTheTarget) {
  Workspace a({"a1", "a2", "a3"});
  Workspace b({"b1", "b2"});
  MemoryWarehouse warehouse;
  std::vector<ExportResult> results_b;
  // A's MERGE waits until B has loaded and merged.
  warehouse.before_merge = [&] { results_b = b.run(warehouse, settings_); };
  const std::vector<ExportResult> results_a = a.run(warehouse, settings_);

  EXPECT_EQ(results_a, (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  EXPECT_EQ(results_b, (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  EXPECT_EQ(target_ids(warehouse), (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
  EXPECT_EQ(a.watermark(), 3);
  EXPECT_EQ(b.watermark(), 2);
  // No staging table outlives its run.
  EXPECT_EQ(warehouse.tables.size(), 1u);
}

// Two runs of one log store (serve's final export and export_logs): both send the same rows,
// the MERGE keeps one copy, and the watermark covers only what was merged.
TEST_F(OverlappingRunsTest, TwoRunsOfOneStoreMergeEachRowOnce) {
  Workspace a({"a1", "a2"});
  MemoryWarehouse warehouse;
  std::vector<ExportResult> inner;
  warehouse.before_merge = [&] {
    auto done = a.store->connection().exec(
        "INSERT INTO evaluate_logs VALUES ('a3', 'c', 'a', 'SQL', 't', 't', 'Ready', '', 'd')");
    ASSERT_TRUE(done.ok());
    inner = a.run(warehouse, settings_);
  };
  EXPECT_EQ(a.run(warehouse, settings_), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  EXPECT_EQ(inner, (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  EXPECT_EQ(target_ids(warehouse), (std::vector<std::string>{"a1", "a2", "a3"}));
  // The outer run wrote last: an older watermark only sends a3 again, which the MERGE skips.
  EXPECT_EQ(a.watermark(), 2);
  EXPECT_EQ(a.run(warehouse, settings_), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(target_ids(warehouse), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(a.watermark(), 3);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::exporting
