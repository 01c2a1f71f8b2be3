// The inspection steps of a sync: row counts through a scripted connection, the records they
// leave and the warnings they give instead of failing, and a whole workflow run of a BigQuery
// asset against the loopback BigQuery fake.
#include "runtime/sync/inspection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/evaluate/fake_connection.h"
#include "runtime/inspect/inspection_store.h"
#include "runtime/kind/connection/bigquery/bigquery_fixture.h"
#include "runtime/sync/workflow.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using kind::connection::ConnectionError;
using kind::connection::ConnectionResult;
using vrel::testing::FakeConnection;
using vrel::testing::take_warning_lines;
using vrel::testing::TempDir;
using Lines = std::vector<std::string>;
using Reply = ConnectionResult<nlohmann::json>;

// FakeConnection answers are looked up by the full query text, so this string must match the kind
// lookup exactly, quoting and spacing included.
const std::string kKindSql =
    "SELECT table_type FROM `proj`.`analytics`.INFORMATION_SCHEMA.TABLES WHERE table_name = "
    "'orders' LIMIT 1";
// The count query for the same table, with project, dataset and table each backtick-quoted.
const std::string kCountSql = "SELECT COUNT(*) FROM `proj`.`analytics`.`orders`";
// The record's file name starts with this time in compact UTC form: digits, T, digits, a dot,
// three milliseconds and Z.
const std::string kFinishedAt = "2026-03-01T10:15:00.123+00:00";

// The failure a BigQuery lookup gives for an empty result, as the kind lookup gets for a table
// that does not exist yet. Through the sync error it reads 'connection error: query failed: query
// returned no rows'.
Reply no_rows() { return base::Err{ConnectionError::query("query returned no rows")}; }

// Answers a query with the replies in order, the last one again once they run out.
FakeConnection::Answer in_turn(std::vector<Reply> replies) {
  // The queue is shared so every call of the returned answer drains the same replies. The last
  // reply is never popped, so replies {A, B} answer A, B, B, B and so on.
  auto left = std::make_shared<std::deque<Reply>>(replies.begin(), replies.end());
  return [left](const base::Bound&) {
    Reply reply = left->front();
    if (left->size() > 1) left->pop_front();
    return reply;
  };
}

// The records of "orders" below `<dir>/inspections` with their file names.
std::vector<std::pair<std::string, inspect::SyncInspection>> records(const fs::path& dir) {
  std::vector<std::pair<std::string, inspect::SyncInspection>> out;
  const fs::path asset_dir = dir / "inspections" / "orders";
  // A missing asset directory means nothing was written; that gives an empty list, not a failure.
  if (!fs::exists(asset_dir)) return out;
  for (const auto& entry : fs::directory_iterator(asset_dir)) {
    auto record = inspect::read_sync_inspection(vrel::testing::read_file(entry.path()));
    EXPECT_TRUE(record.ok()) << entry.path();
    // A file that does not parse already fails the test above and is left out of the list.
    if (record.ok()) out.emplace_back(entry.path().filename().string(), *record);
  }
  return out;
}

class InspectionTest : public ::testing::Test {
 protected:
  // Drains warnings left by earlier tests, so each test compares only its own.
  InspectionTest() { take_warning_lines(); }

  // The before and after steps around nothing, then the record, as the workflow runs them.
  void inspect_run(std::vector<Reply> kinds, std::vector<Reply> counts) {
    auto connection = std::make_unique<FakeConnection>();
    // Kind and count queries get separate reply queues because the fake tells them apart only by
    // their text.
    connection->answers[kKindSql] = in_turn(std::move(kinds));
    connection->answers[kCountSql] = in_turn(std::move(counts));
    // The reference is taken before ownership moves into the handle; it stays usable while the
    // handle keeps the connection alive.
    const FakeConnection& fake = *connection;
    BqInspectConn handle{"proj", "analytics", std::nullopt, std::move(connection)};
    const RowCountBefore before = fetch_row_count_before(&handle, "orders");
    const auto after = fetch_row_count_after(&handle, "orders");
    // The record takes the object type reported by the before step and both counts, under the
    // finish time and execution id e1.
    write_inspection(dir_.path(), "orders", "e1", kFinishedAt, before.object_type, "orders",
                     before.count, after);
    queries_ = fake.queries;
  }

  TempDir dir_;
  // What the last run asked.
  Lines queries_;
};

TEST_F(InspectionTest, RecordsCompareTheCountsBeforeAndAfter) {
  const std::string warn = "vrel_core::runtime::sync inspection: failed to fetch row count error=";
  struct Case {
    const char* what;
    std::vector<Reply> kinds;
    std::vector<Reply> counts;
    std::string file;                 // the record's status and id
    std::optional<std::string> type;  // the one comparison's type, none for no comparison
    nlohmann::json before, after;     // its counts
    Lines warnings;
  };
  // Counts given as text are read as numbers, so 7 and "7" compare equal and the record says
  // nochange. BASE TABLE and VIEW become table and view in the comparison type, while an
  // unfamiliar kind like CLONE is kept as is. A kind lost on a later ask gives plain row count. A
  // failing query is warned about, but a null kind is not. In these cases a comparison appears
  // only when both counts were read.
  const Case cases[] = {
      {"a table that grew",
       {Reply("BASE TABLE")},
       {Reply("10"), Reply(15)},
       "changed.e1",
       "table row count",
       10u,
       15u,
       {}},
      {"equal counts, one of them as text",
       {Reply("VIEW")},
       {Reply(7), Reply("7")},
       "nochange.e1",
       "view row count",
       7u,
       7u,
       {}},
      {"the kind is unknown when asked a second time",
       {Reply("SNAPSHOT"), no_rows(), Reply("SNAPSHOT")},
       {Reply(1), Reply(2)},
       "changed.e1",
       "row count",
       1u,
       2u,
       {}},
      {"an unfamiliar kind is kept as BigQuery names it",
       {Reply("CLONE")},
       {Reply(0)},
       "nochange.e1",
       "CLONE row count",
       0u,
       0u,
       {}},
      // BigQuery gives no row for a table that does not exist yet: that count fails.
      {"a table made by the sync",
       {no_rows(), Reply("BASE TABLE")},
       {Reply(15)},
       "nochange.e1",
       std::nullopt,
       nullptr,
       nullptr,
       {warn + "connection error: query failed: query returned no rows"}},
      {"an object without a kind is not counted",
       {Reply(nullptr)},
       {Reply(3)},
       "nochange.e1",
       std::nullopt,
       nullptr,
       nullptr,
       {}},
      {"an unreadable count after",
       {Reply("BASE TABLE")},
       {Reply(4), Reply("many")},
       "nochange.e1",
       std::nullopt,
       nullptr,
       nullptr,
       {warn + "connection error: COUNT(*) returned 'many'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's record, so exactly one file is expected.
    fs::remove_all(dir_ / "inspections");
    inspect_run(c.kinds, c.counts);
    EXPECT_EQ(take_warning_lines(), c.warnings);
    const auto written = records(dir_.path());
    ASSERT_EQ(written.size(), 1u);
    // The name is the compact finish time, then the status (changed or nochange), a dot and the
    // execution id.
    EXPECT_EQ(written[0].first, "20260301T101500.123Z_" + c.file + ".json");
    const inspect::SyncInspection& record = written[0].second;
    // Schema version 2 and an empty jobs list hold for every record here, since write_inspection
    // is given no jobs.
    EXPECT_EQ(record.schema_version, 2u);
    EXPECT_EQ(record.execution_id, "e1");
    EXPECT_EQ(record.asset_name, "orders");
    EXPECT_EQ(record.finished_at, kFinishedAt);
    EXPECT_TRUE(record.jobs.empty());
    if (!c.type) {
      EXPECT_TRUE(record.comparisons.empty());
      continue;
    }
    ASSERT_EQ(record.comparisons.size(), 1u);
    const inspect::ComparisonItem& item = record.comparisons[0];
    EXPECT_EQ(item.type, *c.type);
    EXPECT_EQ(item.name, "orders");
    EXPECT_EQ(item.before.dump(), c.before.dump());
    EXPECT_EQ(item.after.dump(), c.after.dump());
  }
}

TEST_F(InspectionTest, CountsAreTakenWithTheKindOnlyBeforeTheStages) {
  inspect_run({Reply("BASE TABLE")}, {Reply(10), Reply(15)});
  // The fake sees five queries in this order: the kind, the count, the kind twice, then the count.
  // The reply lists in the cases are consumed along this order.
  EXPECT_EQ(queries_, (Lines{kKindSql, kCountSql, kKindSql, kKindSql, kCountSql}));
  EXPECT_EQ(vrel::testing::read_file(dir_ / "inspections/orders" /
                                     "20260301T101500.123Z_changed.e1.json"),
            R"({
  "schema_version": 2,
  "execution_id": "e1",
  "asset_name": "orders",
  "finished_at": "2026-03-01T10:15:00.123+00:00",
  "comparisons": [
    {
      "type": "table row count",
      "name": "orders",
      "before": 10,
      "after": 15
    }
  ],
  "jobs": []
})");
}

TEST_F(InspectionTest, WithoutAHandleOnlyTheRecordIsWrittenAndOnlyWithADirectory) {
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  asset.connection =
      kind::ResolvedConnection{kind::ResolvedConnection::DuckDb{"local", "x.db"}, std::nullopt};
  const duration::Duration hour = duration::Duration::from_secs(3600);
  // connect_for_inspection gives no handle for a DuckDB connection, nor for an asset with no
  // connection at all.
  EXPECT_FALSE(connect_for_inspection(asset, hour));
  asset.connection.reset();
  EXPECT_FALSE(connect_for_inspection(asset, hour));
  // With a null handle both fetches return empty values rather than failing.
  const RowCountBefore before = fetch_row_count_before(nullptr, "orders");
  EXPECT_FALSE(before.count || before.object_type);
  EXPECT_FALSE(fetch_row_count_after(nullptr, "orders"));

  // Without a directory nothing is written, even when counts are given.
  write_inspection(std::nullopt, "orders", "e1", kFinishedAt, std::nullopt, "orders",
                   nlohmann::json(1), nlohmann::json(2));
  EXPECT_TRUE(records(dir_.path()).empty());
  // With a directory but no counts, a nochange record with no comparisons is still written, and no
  // warning is given.
  write_inspection(dir_.path(), "orders", "e1", kFinishedAt, std::nullopt, "orders", std::nullopt,
                   std::nullopt);
  const auto written = records(dir_.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, "20260301T101500.123Z_nochange.e1.json");
  EXPECT_TRUE(written[0].second.comparisons.empty());
  EXPECT_TRUE(take_warning_lines().empty());
}

TEST_F(InspectionTest, FailuresToConnectOrWriteAreWarnings) {
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  kind::ResolvedConnection::BigQuery bigquery;
  bigquery.name = "warehouse";
  bigquery.project = "proj";
  bigquery.dataset = "analytics";
  // An auth method the BigQuery connector does not support makes connecting fail; this is warned
  // about and yields no handle.
  bigquery.method = "carrier-pigeon";
  asset.connection = kind::ResolvedConnection{bigquery, std::nullopt};
  EXPECT_FALSE(connect_for_inspection(asset, duration::Duration::from_secs(60)));

  // A file at the inspections path blocks creating the asset's directory, so the write fails with
  // an I/O error that is only warned about.
  vrel::testing::write_file(dir_ / "inspections", "a file where the store's directory belongs");
  write_inspection(dir_.path(), "orders", "e1", kFinishedAt, std::nullopt, "orders", std::nullopt,
                   std::nullopt);
  const Lines said = take_warning_lines();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0],
            "vrel_core::runtime::sync inspection: failed to connect error=unsupported adapter "
            "type: bigquery auth method 'carrier-pigeon'");
  // rfind at position 0 tests for a prefix, because the I/O detail that follows comes from the
  // filesystem.
  EXPECT_EQ(said[1].rfind("vrel_core::runtime::sync inspection: failed to write inspection file "
                          "error=I/O error: ",
                          0),
            0u)
      << said[1];
}

// A whole one-shot sync of a BigQuery table, its counts asked of the fake's REST API.
class BigQueryWorkflowTest : public kind::connection::bigquery::BigQueryTest {};

TEST_F(BigQueryWorkflowTest, ASyncLeavesARecordOfTheRowCounts) {
  std::atomic<int> counts{0};
  // Kind queries always answer BASE TABLE. The first count answers 10 and every later count
  // answers 15, so the record must say changed.
  server_.on_request([&](const vrel::testing::FakeBigQueryServer::Request& request) {
    const std::string sql = nlohmann::json::parse(request.body).at("query");
    if (sql.find("INFORMATION_SCHEMA.TABLES") != std::string::npos) {
      return vrel::testing::FakeBigQueryServer::Reply{
          200, kind::connection::bigquery::scalar_reply("BASE TABLE")};
    }
    // The sync added five rows.
    return vrel::testing::FakeBigQueryServer::Reply{
        200, kind::connection::bigquery::scalar_reply(counts++ == 0 ? "10" : "15")};
  });
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  compile::ResolvedOnDriftEntry entry;
  // The only stage runs the command true, so the sync succeeds and the counts are just what the
  // fake scripts.
  entry.sync.run.args = {"true"};
  asset.spec.on_drift.push_back(std::move(entry));
  kind::ResolvedConnection::BigQuery bigquery;
  bigquery.name = "warehouse";
  bigquery.project = "proj";
  bigquery.dataset = "analytics";
  bigquery.method = "service-account";
  bigquery.keyfile = write_key_file();
  // The fixture's key file makes the service-account method usable against the loopback fake.
  asset.connection = kind::ResolvedConnection{bigquery, std::nullopt};

  const std::vector<Stage> run_only{Stage::kRun};
  auto run = run_sync_workflow(duration::Duration::from_secs(60), asset, run_only, std::nullopt,
                               nullptr, std::nullopt, dir_.path(), false);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run->success);

  const auto written = records(dir_.path());
  ASSERT_EQ(written.size(), 1u);
  // The 20-character time prefix depends on the clock, so only the status and execution id that
  // follow it are compared.
  EXPECT_EQ(written[0].first.substr(20), "_changed." + run->execution_id + ".json");
  const inspect::SyncInspection& record = written[0].second;
  EXPECT_EQ(record.execution_id, run->execution_id);
  ASSERT_EQ(record.comparisons.size(), 1u);
  EXPECT_EQ(record.comparisons[0].type, "table row count");
  EXPECT_EQ(record.comparisons[0].before, nlohmann::json(10u));
  EXPECT_EQ(record.comparisons[0].after, nlohmann::json(15u));
  EXPECT_EQ(server_.requests().size(), 5u);  // kind and count before, kind, kind and count after
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync
