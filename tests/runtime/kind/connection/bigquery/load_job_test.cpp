// The load job: the job description and multipart body byte for byte, the reading of the job's
// replies, and the wait until the job is DONE.
#include "runtime/kind/connection/bigquery/load_job.h"

#include <gtest/gtest.h>

#include <regex>

#include "runtime/kind/connection/bigquery/bigquery_fixture.h"

namespace vrel::runtime::kind::connection::bigquery {
namespace {
namespace VREL_UNITY_ID {

using Reply = vrel::testing::FakeBigQueryServer::Reply;

// Checks the pieces of loading a JSONL file into a BigQuery table. load_job_description produces
// the job's JSON, and multipart_boundary produces a separator that differs on each call.
// check_load_reply reads a job reply as success, a job failure or a malformed-reply error.
// LoadJsonlTest then drives load_jsonl against the fake server, which receives one multipart
// upload per load. While the reply's state is not DONE, the job is polled by id and location. File
// errors are reported before any API request, and a failing status is reported in place of the
// reply's body.
TEST(LoadJobTest, DescriptionIsCompactWithSortedMembers) {
  EXPECT_EQ(load_job_description("p", "d", "t"),
            R"({"configuration":{"load":{"autodetect":true,"destinationTable":{"datasetId":"d",)"
            R"("projectId":"p","tableId":"t"},"sourceFormat":"NEWLINE_DELIMITED_JSON",)"
            R"("writeDisposition":"WRITE_TRUNCATE"}}})");
  // Quotes and backslashes in names are escaped as JSON requires, and members stay in sorted order
  // at every level.
  EXPECT_EQ(load_job_description("p", "a\"b", "c\\d"),
            R"({"configuration":{"load":{"autodetect":true,"destinationTable":{"datasetId":"a\"b",)"
            R"("projectId":"p","tableId":"c\\d"},"sourceFormat":"NEWLINE_DELIMITED_JSON",)"
            R"("writeDisposition":"WRITE_TRUNCATE"}}})");
}

TEST(LoadJobTest, BoundariesAreHexAfterTheirPrefixAndFreshEachCall) {
  // A ManualClock that is never advanced gives both calls the same reading.
  base::ManualClock clock;
  const std::string first = multipart_boundary(clock, "{}", "");
  const std::string second = multipart_boundary(clock, "{}", "");
  const std::regex form("vrel_boundary_[0-9a-f]+");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // The same clock reading still gives another boundary.
  EXPECT_NE(first, second);
  // RFC 2046 limits a multipart boundary to 70 characters.
  EXPECT_LE(first.size(), 70u);
  // The first boundary's leading digits are fixed for a clock at its starting reading, so the
  // prefix can be pinned exactly.
  EXPECT_EQ(first.rfind("vrel_boundary_17979cfe362a0000", 0), 0u);
}

TEST(LoadJobTest, RepliesAreReadAsLoadJobRecords) {
  struct Case {
    const char* reply;
    const char* expected;  // "ok", or the error text
  };
  // A reply may also come as an array of the record's fields in order, so [[null]] reads as a null
  // status. A job's own errorResult becomes "query failed", while a reply that does not fit the
  // record shape becomes an http error naming the position.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"status":null})", "ok"},
      {R"({"status":{"state":"DONE"}})", "ok"},
      {R"([[null]])", "ok"},
      {R"({"status":{"errorResult":{"message":"bad","reason":"invalid"}}})",
       "query failed: load job failed: bad"},
      {R"({"status":{"errorResult":{}}})",
       "http error: json: missing field `message` at line 1 column 27"},
      {R"({"status":1})",
       "http error: json: invalid type: integer `1`, expected struct LoadJobStatus at line 1 "
       "column 11"},
      {R"({"status":[]})",
       "http error: json: invalid length 0, expected struct LoadJobStatus with 1 element at line "
       "1 column 12"},
      {R"({"status":{},"status":{}})",
       "http error: json: duplicate field `status` at line 1 column 21"},
      {R"({"status":)", "http error: json: EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto checked = check_load_reply(c.reply);
    EXPECT_EQ(checked.ok() ? "ok" : checked.error().to_string(), c.expected);
  }
}

class LoadJsonlTest : public BigQueryTest {
 protected:
  // The body the Part's layout gives for the boundary the request announced.
  static std::string expected_body(const vrel::testing::FakeBigQueryServer::Request& request,
                                   const std::string& description, const std::string& file) {
    const std::string type = request.header("Content-Type");
    const std::string prefix = "multipart/related; boundary=";
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    // The boundary differs on every call, so it is read back from the request's own header rather
    // than predicted.
    const std::string b = type.substr(prefix.size());
    // The body holds the JSON description part, then the file bytes unchanged, then the closing
    // delimiter, with every line ending in CRLF.
    return "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + description +
           "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" +
           b + "--\r\n";
  }
};

TEST_F(LoadJsonlTest, UploadsOneMultipartRequest) {
  struct Case {
    const char* name;
    std::string file;
  };
  // CRLF line ends inside the file must reach the server unchanged, and an empty file is still
  // uploaded.
  const Case cases[] = {
      {"CRLF lines", "{\"a\":1}\r\n{\"a\":2}\r\n"},
      {"empty file", ""},
  };
  // Execution project "exec" names the upload path, while the description still names the config's
  // project "p".
  auto bq = client("exec");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vrel::testing::write_file(dir_ / "rows.jsonl", c.file);
    // A DONE reply to the upload means no poll follows, so requests().back() is the upload itself.
    server_.script({Reply{200, R"({"status":{"state":"DONE"}})"}});
    auto loaded = bq.load_jsonl("logs", "_staging_sync_logs", dir_ / "rows.jsonl", {});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/upload/bigquery/v2/projects/exec/jobs?uploadType=multipart");
    EXPECT_EQ(request.header("Authorization").rfind("Bearer tok-", 0), 0u);
    EXPECT_EQ(
        request.body,
        expected_body(request, load_job_description("p", "logs", "_staging_sync_logs"), c.file));
  }
}

TEST_F(LoadJsonlTest, RunningJobsAreFollowedUntilDone) {
  vrel::testing::write_file(dir_ / "rows.jsonl", "{}\n");
  const std::string running =
      R"({"jobReference":{"projectId":"p","jobId":"load_1","location":"EU"},)"
      R"("status":{"state":"RUNNING"}})";
  // First load: the upload replies RUNNING, a poll RUNNING, then a poll DONE. Second load: the
  // upload replies RUNNING, then a poll DONE with an errorResult.
  server_.script(
      {Reply{200, running}, Reply{200, running}, Reply{200, R"({"status":{"state":"DONE"}})"},
       Reply{200, running},
       Reply{200, R"({"status":{"state":"DONE","errorResult":{"message":"bad row"}}})"}});
  auto bq = client();
  ASSERT_TRUE(bq.load_jsonl("d", "t", dir_ / "rows.jsonl", {}).ok());
  // Accepted, then failed while it ran: the failure is reported, not a success.
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_ / "rows.jsonl", {}).error().to_string(),
            "query failed: load job failed: bad row");

  // Each poll GETs the job named in the upload's jobReference, with its location as a query
  // parameter.
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{
                                   "POST /upload/bigquery/v2/projects/p/jobs?uploadType=multipart",
                                   "GET /bigquery/v2/projects/p/jobs/load_1?location=EU",
                                   "GET /bigquery/v2/projects/p/jobs/load_1?location=EU",
                                   "POST /upload/bigquery/v2/projects/p/jobs?uploadType=multipart",
                                   "GET /bigquery/v2/projects/p/jobs/load_1?location=EU",
                               }));
  // There is one grant per load, and the polls reuse that load's token.
  EXPECT_EQ(server_.grants().size(), 2u);

  // A state other than DONE with no jobReference leaves nothing to poll, so the load fails.
  server_.script({Reply{200, R"({"status":{"state":"PENDING"}})"}});
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_ / "rows.jsonl", {}).error().to_string(),
            "query failed: load job is still running and its reply names no job");
}

TEST_F(LoadJsonlTest, FailuresBeforeAndAfterSending) {
  vrel::testing::write_file(dir_ / "rows.jsonl", "{}\n");
  auto bq = client();
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_ / "missing.jsonl", {}).error().to_string(),
            "query failed: cannot read JSONL file: " + (dir_ / "missing.jsonl").string() +
                ": No such file or directory");
  // A directory is refused too, with the system's error text.
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_.path(), {}).error().to_string(),
            "query failed: cannot read JSONL file: " + dir_.path().string() + ": Is a directory");
  // Both file failures happen before the upload is sent.
  EXPECT_TRUE(server_.requests().empty());

  // The 403 status is reported even though the body would read as DONE.
  server_.script({Reply{403, R"({"status":{"state":"DONE"}})"}});
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_ / "rows.jsonl", {}).error().to_string(),
            "http error: http status: 403");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::bigquery
