/*
 * Tests asset-level evaluation against a FakeConnection. evaluate_conditions walks an asset's
 * on-drift entries in order, honouring cached results, a timeout and an optional clock.
 * evaluate_asset does the same and also writes one log row per condition into a LogStore under a
 * fresh evaluation id. The helpers build CompiledAssets from SQL conditions, and the TwoEntries
 * fixture supplies four canned queries, one of which drifts. Further tests pin the text of each
 * EvaluateError and the JSON of a dry-run preview.
 */
#include "runtime/evaluate/asset.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "fake_connection.h"
#include "runtime/evaluate/dry_run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::evaluate {
namespace {
namespace VREL_UNITY_ID {

using duration::Duration;
using testing::ConnectionError;
using testing::ConnectionResult;
using testing::FakeConnection;

// The captured events as "message name=value ...".
std::vector<std::string> take_lines() {
  std::vector<std::string> lines;
  // take() empties the capture, so each call returns only the events logged since the previous
  // call.
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines.push_back(e.message_with_fields());
  }
  return lines;
}

DesiredCondition sql(std::string name, std::string query) {
  DesiredCondition::Sql c;
  c.name = std::move(name);
  c.query = std::move(query);
  // Wraps the Sql alternative in a DesiredCondition.
  return {c};
}

compile::ResolvedOnDriftEntry entry(std::vector<DesiredCondition> conditions) {
  compile::ResolvedOnDriftEntry e;
  e.conditions = std::move(conditions);
  return e;
}

compile::CompiledAsset asset_with(std::string name,
                                  std::vector<compile::ResolvedOnDriftEntry> on_drift) {
  compile::CompiledAsset asset;
  asset.metadata.name = std::move(name);
  asset.spec.on_drift = std::move(on_drift);
  return asset;
}

// Four SQL conditions in two entries, a, b | c, d; b is drifted.
struct TwoEntries : ::testing::Test {
  void SetUp() override {
    // Drains events logged before the test, so later take_lines calls see only this test's lines.
    take_lines();
    for (const char* query : {"SELECT a", "SELECT c", "SELECT d"}) conn.answer(query, true);
    // The answer is the text "false", not a JSON boolean, so b drifts through the textual boolean
    // path. a, c and d answer with true.
    conn.answer("SELECT b", "false");
    asset = asset_with("orders", {entry({sql("a", "SELECT a"), sql("b", "SELECT b")}),
                                  entry({sql("c", "SELECT c"), sql("d", "SELECT d")})});
  }
  FakeConnection conn;
  compile::CompiledAsset asset;
  Duration timeout = Duration::from_secs(30);
};

TEST_F(TwoEntries, WalksEntriesInOrderAndDriftDoesNotStopTheWalk) {
  // The final empty argument is the cache; with nothing cached, all four queries run.
  auto results = evaluate_conditions(asset.name(), asset.spec.on_drift, &conn, timeout, {});
  ASSERT_TRUE(results.ok()) << results.error().to_string();
  std::vector<std::string> order;
  for (const auto& r : *results) order.push_back(r.condition_name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(conn.queries,
            (std::vector<std::string>{"SELECT a", "SELECT b", "SELECT c", "SELECT d"}));
  // Result 1 is b. Its drift is kept in the results, and c and d still run after it.
  EXPECT_FALSE((*results)[1].status.is_ready());
}

TEST_F(TwoEntries, FirstFailureEndsTheWalk) {
  base::ManualClock clock;
  // Replacing b's answer after SetUp makes the query push the manual clock 31s forward, past the
  // 30s timeout, and then report an abandoned query. The evaluation turns this into a timeout
  // rather than a connection error.
  conn.answers["SELECT b"] = [&](const base::Bound&) -> ConnectionResult<nlohmann::json> {
    clock.advance(std::chrono::seconds{31});
    return base::Err{ConnectionError::abandoned("deadline")};
  };
  auto results =
      evaluate_conditions(asset.name(), asset.spec.on_drift, &conn, timeout, {}, {{}, &clock});
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().to_string(), "condition 'b' timed out after 30s");
  // The walk stops at b, so c and d are never queried.
  EXPECT_EQ(conn.queries, (std::vector<std::string>{"SELECT a", "SELECT b"}));
}

TEST_F(TwoEntries, CachedResultsAreUsedInPlaceAndReported) {
  ConditionResult cached{"b", "SQL", ConditionStatus::drifted("from cache")};
  auto results = evaluate_conditions(asset.name(), asset.spec.on_drift, &conn, timeout,
                                     CachedResults{{"b", cached}});
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[1], cached);
  EXPECT_EQ(conn.queries, (std::vector<std::string>{"SELECT a", "SELECT c", "SELECT d"}));
  // Using a cached result emits exactly one log event, naming the asset and the condition.
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{"using cached condition result (TTL valid) asset=orders "
                                      "condition=b"}));
}

TEST_F(TwoEntries, LoggedEvaluationWritesOneRowPerConditionUnderItsId) {
  auto store = log::LogStore::open("logs.db", "logs");
  ASSERT_TRUE(store.ok());
  // Passing a store makes evaluate_asset assign an evaluation id and write the rows. ready is
  // false because b drifted.
  auto result = evaluate_asset(asset, &conn, timeout, &*store);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_FALSE(result->ready);
  ASSERT_TRUE(result->evaluation_id.has_value());
  EXPECT_EQ(result->evaluation_id->size(), 36u);

  auto rows = *store->connection().prepare(
      "SELECT condition_name, asset_name, condition_type, result, detail FROM evaluate_logs "
      "WHERE evaluation_id = ?1 ORDER BY condition_name");
  ASSERT_TRUE(rows.bind_text(1, *result->evaluation_id).ok());
  std::vector<std::string> got;
  while (*rows.step()) {
    std::string line;
    // Joins the five columns, each followed by a bar, so an empty detail shows as two adjacent
    // bars.
    for (int i = 0; i < 5; ++i) line += std::string(rows.column_text(i)) + "|";
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a|orders|SQL|Ready||",
                                           "b|orders|SQL|Drifted|condition returned false|",
                                           "c|orders|SQL|Ready||", "d|orders|SQL|Ready||"}));

  // Without a store there is no id; a store that cannot be written fails the evaluation.
  auto unlogged = evaluate_asset(asset, &conn, timeout, nullptr);
  ASSERT_TRUE(unlogged.ok());
  EXPECT_FALSE(unlogged->evaluation_id.has_value());
  // Dropping the log table makes the next write fail, and the evaluation then fails as a whole
  // instead of returning results.
  ASSERT_TRUE(store->connection().exec("DROP TABLE evaluate_logs").ok());
  auto failed = evaluate_asset(asset, &conn, timeout, &*store);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix while the sqlite
  // message after it may vary.
  EXPECT_EQ(failed.error().to_string().rfind("log error: sqlite error: ", 0), 0u)
      << failed.error().to_string();
}

TEST(AssetTest, AssetWithoutConditionsIsReadyAndLoggedWithoutRows) {
  auto store = log::LogStore::open("empty.db", "logs");
  ASSERT_TRUE(store.ok());
  // No conditions means no query, so a null connection is accepted. An empty set counts as ready
  // and still gets an id, with zero rows written.
  auto result = evaluate_asset(asset_with("bare", {}), nullptr, Duration::from_secs(1), &*store);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ready);
  EXPECT_TRUE(result->conditions.empty());
  EXPECT_TRUE(result->evaluation_id.has_value());
  auto count = *store->connection().prepare("SELECT count(*) FROM evaluate_logs");
  ASSERT_TRUE(*count.step());
  EXPECT_EQ(count.column_int64(0), 0);
}

TEST(EvaluateErrorTest, DisplayTexts) {
  using E = EvaluateError;
  // missing_connection and timeout take a condition name, and timeout also takes whole seconds.
  // The other kinds put free text after a fixed prefix.
  const std::pair<E, std::string> cases[] = {
      {E::connection("query failed: x"), "connection error: query failed: x"},
      {E::unexpected_query_result("x"), "unexpected query result: x"},
      {E::command("x"), "command error: x"},
      {E::missing_connection("c"),
       "condition 'c' requires a DB connection, but none is configured"},
      {E::log("x"), "log error: x"},
      {E::compile("x"), "compile error: x"},
      {E::parse_compiled_asset("x"), "failed to parse compiled asset: x"},
      {E::non_select_query("x"),
       "SQL query must be a single SELECT statement (read-only direct access): x"},
      {E::cache("x"), "cache error: x"},
      {E::serialization("x"), "serialization error: x"},
      {E::subprocess_env("x"), "subprocess env resolution error: x"},
      {E::timeout("c", 5), "condition 'c' timed out after 5s"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(DryRunTest, ListsConditionsAsCompiled) {
  DesiredCondition::Freshness f;
  f.name = "age";
  f.max_age = *Duration::parse("1h 30m");
  f.interval = *Duration::parse("10m");
  DesiredCondition::Command c;
  c.name = "probe";
  c.run = {"./p", "x"};
  // Set as B then A; the JSON below lists them A then B, ordered by key.
  c.env = {{"B", "2"}, {"A", "1"}};
  c.timeout = *Duration::parse("30s");
  c.identity = "gcp";
  DesiredCondition fresh{f};
  DesiredCondition cmd{c};
  // The preview follows entry order and flattens both entries into one conditions list. Durations
  // print as text such as "1h 30m", and unset options print as null.
  auto preview =
      dry_run_asset("raw", std::vector{entry({fresh}), entry({sql("q", "SELECT 1"), cmd})});
  EXPECT_EQ(
      to_json(preview).dump(),
      R"({"assetName":"raw","conditions":[)"
      R"({"type":"Freshness","name":"age","maxAge":"1h 30m","interval":"10m","checkAt":null,"column":null,"evaluateCacheTtl":null},)"
      R"({"type":"SQL","name":"q","query":"SELECT 1","interval":null,"evaluateCacheTtl":null},)"
      R"({"type":"Command","name":"probe","run":["./p","x"],"interval":null,"env":{"A":"1","B":"2"},"evaluateCacheTtl":null,"timeout":"30s","identity":"gcp"}]})");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::evaluate
