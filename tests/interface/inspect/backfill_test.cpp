// The job backfill: the query it sends, how rows become jobs, which records it asks about and
// rewrites, its warnings, and the whole path from a compiled target through the BigQuery fake.
#include "interface/inspect/backfill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "interface/inspect/list.h"
#include "runtime/compile/load.h"
#include "runtime/compile/target_lock.h"
#include "runtime/evaluate/fake_connection.h"
#include "runtime/kind/connection/bigquery/bigquery_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::interface::inspect {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
namespace rt = runtime;
using rt::inspect::SyncInspection;
using rt::inspect::SyncJob;
using rt::kind::connection::ConnectionError;
using vrel::testing::FakeConnection;
using vrel::testing::take_warning_lines;
using vrel::testing::TempDir;
using Lines = std::vector<std::string>;

const char* const kIds[] = {"aa-1", "bb-2", "cc-3", "dd-4"};

// Every record is for asset "orders" with one comparison. The jobs default to empty, which is what
// makes the backfill ask about a record.
SyncInspection record(std::string id, std::vector<SyncJob> jobs = {}) {
  SyncInspection out;
  out.execution_id = std::move(id);
  out.asset_name = "orders";
  out.finished_at = "2026-03-01T10:15:00+00:00";
  out.comparisons.push_back({"table row count", "orders", 1u, 2u});
  out.jobs = std::move(jobs);
  return out;
}

// Renders just the jobs array through the same to_json the listing uses, so expectations compare
// exact JSON text.
std::string jobs_json(const SyncInspection& r) { return rt::inspect::to_json(r)["jobs"].dump(); }

TEST(JobsQueryTest, NamesAreQuotedAndTheRegionDefaultsToUs) {
  EXPECT_EQ(jobs_query("proj", std::nullopt, "aa-1"),
            "SELECT job_id, statement_type FROM `proj`.`region-us`.INFORMATION_SCHEMA."
            "JOBS_BY_PROJECT, UNNEST(labels) AS l WHERE l.key = 'vrel_execution_id' AND l.value "
            "= 'aa-1'");
  EXPECT_EQ(jobs_query("my`p\\", std::string("e`u"), "it's"),
            "SELECT job_id, statement_type FROM `my\\`p\\\\`.`region-e\\`u`.INFORMATION_SCHEMA."
            "JOBS_BY_PROJECT, UNNEST(labels) AS l WHERE l.key = 'vrel_execution_id' AND l.value "
            "= 'it\\'s'");
}

// Rows that are not objects (7 and null) yield no job. A null job_id becomes "", and a non-string
// statement_type becomes null. The remaining columns go into details, which appear in key order (a
// before b).
TEST(JobsFromRowsTest, TextsAreTakenAndTheOtherColumnsKeptAsDetails) {
  const auto jobs = jobs_from_rows({
      {{"job_id", "job_1"}, {"statement_type", "INSERT"}, {"total_bytes", 5}},
      7,
      nullptr,
      {{"job_id", nullptr}, {"statement_type", 3}, {"b", "x"}, {"a", true}},
  });
  SyncInspection shown = record("x", jobs);
  EXPECT_EQ(jobs_json(shown),
            R"([{"job_id":"job_1","statement_type":"INSERT","details":{"total_bytes":5}},)"
            R"({"job_id":"","statement_type":null,"details":{"a":true,"b":"x"}}])");
}

class BackfillTest : public ::testing::Test {
 protected:
  // Clears warnings left by earlier tests so that take_warning_lines sees only this test's.
  BackfillTest() : store_(dir_ / "inspections") { take_warning_lines(); }

  // A fake connection answering the job query of each id as given.
  FakeConnection* connect(BqConnInfo& info) {
    // info takes ownership of the fake. The raw pointer stays usable while info lives and is used
    // to script answers and read the sent queries.
    auto fake = std::make_unique<FakeConnection>();
    FakeConnection* raw = fake.get();
    info = BqConnInfo{"proj", std::string("EU"), std::move(fake)};
    return raw;
  }
  // Uses the same project and region that connect puts in info, so expected queries match what the
  // backfill sends.
  static std::string query_of(const std::string& id) {
    return jobs_query("proj", std::string("EU"), id);
  }

  TempDir dir_;
  rt::inspect::InspectionStore store_;
};

TEST_F(BackfillTest, RecordsWithoutJobsAreAskedAboutAndRewritten) {
  // bb-2 already has a job, so it must not be queried.
  const SyncJob known{"job_0", std::nullopt, {}};
  std::vector<SyncInspection> records = {record("aa-1"), record("bb-2", {known}), record("cc-3"),
                                         record("dd-4"), record("EE'5")};
  for (const auto& r : records) ASSERT_TRUE(store_.write(r).ok());

  BqConnInfo info;
  FakeConnection* fake = connect(info);
  fake->answer_rows(query_of("aa-1"), {{{"job_id", "job_1"}, {"statement_type", "MERGE"}}});
  // cc-3's query fails with HTTP 403. That gives one warning and leaves its jobs empty, and the
  // loop still goes on to dd-4.
  fake->row_answers[query_of("cc-3")] = [] {
    return rt::kind::connection::ConnectionResult<std::vector<nlohmann::json>>(
        base::Err{ConnectionError::http("http status: 403")});
  };
  // No rows means no jobs, so dd-4 is not rewritten.
  fake->answer_rows(query_of("dd-4"), {});
  backfill_with(info, store_, records);

  // Queries go out in record order, and only for records without jobs whose ids are valid.
  EXPECT_EQ(fake->queries, (Lines{query_of("aa-1"), query_of("cc-3"), query_of("dd-4")}));
  EXPECT_EQ(take_warning_lines(),
            (Lines{"vrel_core::interface::inspect backfill: failed to fetch destination jobs "
                   "execution_id=cc-3 error=connection error: http error: http status: 403",
                   "vrel_core::interface::inspect backfill: skipped an inspection whose execution "
                   "id is invalid execution_id=EE'5"}));
  const std::string job_1 = R"([{"job_id":"job_1","statement_type":"MERGE","details":{}}])";
  // backfill_with fills the caller's vector in place as well as writing the store.
  EXPECT_EQ(jobs_json(records[0]), job_1);
  EXPECT_EQ(jobs_json(records[1]), R"([{"job_id":"job_0","statement_type":null,"details":{}}])");
  for (std::size_t i : {2, 3, 4}) EXPECT_EQ(jobs_json(records[i]), "[]");

  // Only the record that got jobs was rewritten, in place.
  auto stored = store_.list("orders", 10);
  ASSERT_TRUE(stored.ok());
  // Five records, the same count as written, so the rewrite replaced aa-1's file rather than
  // adding one.
  ASSERT_EQ(stored->size(), 5u);
  for (const auto& r : *stored) {
    EXPECT_EQ(jobs_json(r), r.execution_id == "aa-1"   ? job_1
                            : r.execution_id == "bb-2" ? jobs_json(records[1])
                                                       : "[]");
  }
}

TEST_F(BackfillTest, ARecordThatCannotBeRewrittenKeepsItsJobsInTheList) {
  std::vector<SyncInspection> records = {record("aa-1")};
  // An unparsable finished_at makes the store write fail. The in-memory record still keeps the
  // fetched job, and a warning is given.
  records[0].finished_at = "yesterday";
  BqConnInfo info;
  connect(info)->answer_rows(query_of("aa-1"), {{{"job_id", "job_1"}}});
  backfill_with(info, store_, records);
  EXPECT_EQ(jobs_json(records[0]), R"([{"job_id":"job_1","statement_type":null,"details":{}}])");
  // Only the prefix is compared, since the timestamp parser's message follows it.
  EXPECT_TRUE(vrel::testing::lines_begin_with(
      take_warning_lines(), {"vrel_core::interface::inspect backfill: failed to write inspection "
                             "error=invalid timestamp: yesterday: "}));
}

// A query that fails as the caller's stop comes: one that the stop cut says nothing, one that the
// warehouse refused is said as it failed; no record after it is asked about either way.
TEST_F(BackfillTest, AQueryThatFailedAsTheStopCameIsSaidOneItCutIsNot) {
  struct Case {
    const char* name;
    ConnectionError ends;
    Lines warnings;
  };
  const Case cases[] = {
      {"cut by the stop", rt::kind::connection::abandoned_by(true), {}},
      {"refused by the warehouse",
       ConnectionError::http("http status: 403"),
       {"vrel_core::interface::inspect backfill: failed to fetch destination jobs "
        "execution_id=aa-1 error=connection error: http error: http status: 403"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SyncInspection> records = {record("aa-1"), record("bb-2")};
    BqConnInfo info;
    FakeConnection* fake = connect(info);
    std::stop_source stop;
    // The answer requests the stop before returning its error, so in both cases the stop has come
    // when the backfill sees the failure. The warning then depends only on the error kind.
    fake->row_answers[query_of("aa-1")] = [&] {
      stop.request_stop();
      return rt::kind::connection::ConnectionResult<std::vector<nlohmann::json>>(base::Err{c.ends});
    };
    backfill_with(info, store_, records, stop.get_token());
    // bb-2 is never queried in either case: the stop ends the loop after aa-1.
    EXPECT_EQ(fake->queries, Lines{query_of("aa-1")});
    EXPECT_EQ(take_warning_lines(), c.warnings);
  }
}

// The whole backfill from a compiled target, its BigQuery asset's job history served by the fake.
class BigQueryBackfillTest : public rt::kind::connection::bigquery::BigQueryTest {
 protected:
  BigQueryBackfillTest() {
    take_warning_lines();
    // orders has a service-account BigQuery connection; broken has an unknown method and a null
    // keyfile; local uses DuckDB; bare has no connection at all. The graph lists all four.
    write_asset("orders", bigquery("service-account", write_key_file()));
    write_asset("broken", bigquery("carrier-pigeon", "null"));
    write_asset("local", "connection:\n  type: duckdb\n  name: local\n  path: x.db\n");
    write_asset("bare", "");
    vrel::testing::write_file(
        dir_ / "target/graph.json",
        R"({"nodes":[{"name":"bare","kind":"Asset"},{"name":"broken","kind":"Asset"},)"
        R"({"name":"local","kind":"Asset"},{"name":"orders","kind":"Asset"}],"edges":[]})");
  }

  // location is null, so jobs_query falls back to region-us for these assets.
  static std::string bigquery(const std::string& method, const std::string& keyfile) {
    return fmt::format(
        "connection:\n  type: bigquery\n  name: warehouse\n  project: proj\n  dataset: analytics\n"
        "  executionProject: null\n  method: {}\n  keyfile: {}\n  timeout: 30s\n"
        "  location: null\n",
        method, keyfile);
  }
  void write_asset(const std::string& name, const std::string& connection) {
    // The connection text is appended after the spec lines at the top level of the asset document,
    // so an empty string leaves the asset without a connection.
    vrel::testing::write_file(dir_ / "target/assets" / (name + ".yaml"),
                              "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: " +
                                  name + "\nspec:\n  autoSync: true\n" + connection);
  }
};

TEST_F(BigQueryBackfillTest, ListingWithATargetFillsInTheJobsOfTheAssetsProject) {
  // Every request is answered with one row, job_7 / INSERT, so any record that gets queried gains
  // that job.
  server_.on_request([](const vrel::testing::FakeBigQueryServer::Request&) {
    return vrel::testing::FakeBigQueryServer::Reply{
        200, R"({"jobComplete":true,"schema":{"fields":[{"name":"job_id"},)"
             R"({"name":"statement_type"}]},"rows":[{"f":[{"v":"job_7"},{"v":"INSERT"}]}]})"};
  });
  const rt::inspect::InspectionStore store(dir_ / "state/inspections");
  // aa-1 already has a job, so the first listing must not contact the server.
  ASSERT_TRUE(store.write(record("aa-1", {{"job_0", std::nullopt, {}}})).ok());

  // Every record has its jobs: nothing is asked, not even a token.
  auto listed = list_inspections("orders", 5, dir_ / "target", false, dir_ / "state");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(server_.grants().empty());

  // A later finished_at places bb-2 after aa-1: it ends the listed JSON, and it is back() of
  // store.list below.
  SyncInspection later = record("bb-2");
  later.finished_at = "2026-03-01T11:00:00+00:00";
  ASSERT_TRUE(store.write(later).ok());
  listed = list_inspections("orders", 5, dir_ / "target", false, dir_ / "state");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_NE(listed->find(R"("execution_id":"bb-2","asset_name":"orders",)"
                         R"("finished_at":"2026-03-01T11:00:00+00:00",)"
                         R"("comparisons":[{"type":"table row count","name":"orders",)"
                         R"("before":1,"after":2}],"jobs":[{"job_id":"job_7",)"
                         R"("statement_type":"INSERT","details":{}}]}])"),
            std::string::npos)
      << *listed;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A null location yields the default region, and the project comes from the asset's connection.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("query"),
            jobs_query("proj", std::nullopt, "bb-2"));
  auto stored = store.list("orders", 5);
  ASSERT_TRUE(stored.ok());
  // The fetched job is also persisted, not only shown in the listing.
  EXPECT_EQ(jobs_json(stored->back()), jobs_json(record("x", {{"job_7", "INSERT", {}}})));
  EXPECT_TRUE(take_warning_lines().empty());
}

TEST_F(BigQueryBackfillTest, AssetsWithoutAUsableBigQueryConnectionAreLeftAloneSilently) {
  const rt::duration::Duration timeout = rt::duration::Duration::from_secs(60);
  EXPECT_TRUE(resolve_bq_connection(dir_ / "target", "orders", timeout));
  // bare has no connection, broken an unusable method, local is not BigQuery, and ghost is absent
  // from the graph. Each yields no connection and no warning.
  for (const char* name : {"bare", "broken", "local", "ghost"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(resolve_bq_connection(dir_ / "target", name, timeout));
  }
  EXPECT_TRUE(take_warning_lines().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// A target that cannot be read is said, in the words with which its other readers (asset_status,
// list_resources) fail; the records are listed as they are.
TEST_F(BigQueryBackfillTest, ATargetThatCannotBeReadIsSaidAndNothingIsAsked) {
  const rt::duration::Duration timeout = rt::duration::Duration::from_secs(60);
  write_asset("damaged", "connection: [\n");
  vrel::testing::write_file(dir_ / "garbled/graph.json", "{");
  vrel::testing::write_file(
      dir_ / "target/graph.json",
      R"({"nodes":[{"name":"damaged","kind":"Asset"},{"name":"orders","kind":"Asset"},)"
      R"({"name":"lost","kind":"Asset"}],"edges":[]})");
  // Takes the expected text from load_compiled_assets on the same target and asset, so each
  // warning must match that reader's wording exactly.
  const auto reader_error = [](const fs::path& target, const std::string& asset) {
    auto read = rt::compile::load_compiled_assets(target, std::span(&asset, 1), {});
    return read.ok() ? std::string("(read)") : read.error().to_string();
  };
  struct Case {
    const char* what;
    fs::path target;
    std::string asset;
    std::string error;
  };
  for (const Case& c : {
           Case{"no target there", dir_ / "no-target", "orders",
                reader_error(dir_ / "no-target", "orders")},
           Case{"a graph that does not parse", dir_ / "garbled", "orders",
                reader_error(dir_ / "garbled", "orders")},
           Case{"an asset file missing", dir_ / "target", "lost",
                reader_error(dir_ / "target", "lost")},
           Case{"an asset document that does not parse", dir_ / "target", "damaged",
                "failed to parse compiled asset: "},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(resolve_bq_connection(c.target, c.asset, timeout));
    EXPECT_TRUE(vrel::testing::lines_begin_with(
        take_warning_lines(),
        {"vrel_core::interface::inspect backfill: failed to read the compiled target error=" +
         c.error}));
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A target read that the caller's stop cut (a compile held the target) says nothing; one that
// failed otherwise is said, also when the stop had come.
TEST_F(BigQueryBackfillTest, ATargetThatCannotBeReadAsTheStopCameIsSaidOneTheStopCutIsNot) {
  const rt::duration::Duration timeout = rt::duration::Duration::from_secs(60);
  vrel::testing::write_file(dir_ / "garbled/graph.json", "{");
  std::stop_source stop;
  // The stop is requested before both calls; only the first also faces a held target.
  stop.request_stop();
  {
    // Holding the target for writing keeps a reader from getting it. With the stop already
    // requested, that read is abandoned, which gives no warning.
    auto compiling = rt::compile::hold_target(dir_ / "target", rt::compile::TargetUse::kWrite, {},
                                              base::system_clock());
    ASSERT_TRUE(compiling.ok()) << compiling.error().to_string();
    EXPECT_FALSE(resolve_bq_connection(dir_ / "target", "orders", timeout, stop.get_token()));
    EXPECT_TRUE(take_warning_lines().empty());
  }
  // garbled fails because its graph does not parse, not because of waiting, so it warns even
  // though the stop had come.
  EXPECT_FALSE(resolve_bq_connection(dir_ / "garbled", "orders", timeout, stop.get_token()));
  EXPECT_TRUE(vrel::testing::lines_begin_with(
      take_warning_lines(),
      {"vrel_core::interface::inspect backfill: failed to read the compiled target error="}));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::inspect
