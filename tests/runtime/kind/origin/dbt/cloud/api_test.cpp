// The jobs and running-runs requests against a loopback dbt Cloud: what is sent (path, headers,
// no body), how replies, error statuses and malformed bodies are read, the pre-flight refusal,
// and the time limit and stop token that keep an unresponsive service from hanging a caller.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "base/http/endpoints.h"
#include "runtime/kind/origin/dbt/cloud/api.h"
#include "support/temp_dir.h"
#include "tools/dbt_cloud/fake_dbt_cloud_server.h"

namespace vrel::runtime::kind::origin::dbt::cloud {
namespace {
namespace VREL_UNITY_ID {

using vrel::testing::FakeDbtCloudServer;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// The token mixes case, digits and punctuation so that text_of can search every error text for it.
constexpr std::string_view kToken = "tok-Secret_42";

// Each test gets a fresh temp dir, a fake server expecting account "123" and this token, and a
// scoped base URL that sends dbt Cloud calls to that server. The members are built in declaration
// order, dir_ first, so the constructor body can write the credentials file into it.
class DbtCloudApiTest : public ::testing::Test {
 protected:
  DbtCloudApiTest()
      : server_("123", std::string(kToken)),
        endpoint_(base::http::Service::kDbtCloud, server_.url()) {
    write_file(creds(), "account-id: 123\naccount-host: cloud.example.com\ntoken-value: " +
                            std::string(kToken) + "\n");
  }
  std::string creds() const { return (dir_ / "dbt_cloud.yml").string(); }

  // Every error text the client gives must be free of the token.
  static std::string text_of(const DbtCloudError& error) {
    std::string text = error.to_string();
    // EXPECT rather than ASSERT lets the text still be returned for the caller's own comparison.
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    return text;
  }

  TempDir dir_;
  FakeDbtCloudServer server_;
  base::http::ScopedBaseUrl endpoint_;
};

TEST_F(DbtCloudApiTest, JobsRequestSendsTheTokenAndMapsModels) {
  // Job 11's selector "--select orders" and job 12's "-s orders+" both give the model orders, so
  // orders maps to jobs 11 and 12. Job 13 has no steps and adds nothing. The largest signed 64-bit
  // id is kept exactly. The extra top-level key is ignored.
  server_.set_jobs(200, R"({"data": [
      {"id": 11, "name": "nightly", "execute_steps": ["dbt run --select orders"]},
      {"id": 12, "execute_steps": ["dbt build -s orders+", "dbt test -s customers"]},
      {"id": 13},
      {"id": 9223372036854775807, "execute_steps": ["dbt run -s big"]}
    ], "extra": {"count": 4}})");
  auto mapping = fetch_job_model_mapping(creds());
  ASSERT_TRUE(mapping.ok()) << mapping.error();
  const ModelJobMapping expected = {
      {"orders", {11, 12}}, {"customers", {12}}, {"big", {9223372036854775807}}};
  EXPECT_EQ(*mapping, expected);

  // Exactly one GET is sent, to the account's jobs path, with the token header, a JSON content
  // type and an empty body.
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v2/accounts/123/jobs/");
  EXPECT_EQ(seen[0].authorization, "Token " + std::string(kToken));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(DbtCloudApiTest, FailedRepliesAndMalformedBodies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // A non-success status gives only the status, even when the body is valid. Body faults give a
  // JSON position, and ids must be whole numbers within the signed 64-bit range.
  const Case cases[] = {
      {"unauthorised", 401, "{}", "API request failed: http status: 401"},
      {"server error", 503, R"({"data": []})", "API request failed: http status: 503"},
      {"not JSON", 200, "<html>",
       "unexpected API response: json: expected value at line 1 column 1"},
      {"no data", 200, "{}",
       "unexpected API response: json: missing field `data` at line 1 column 2"},
      {"data null", 200, R"({"data": null})",
       "unexpected API response: json: invalid type: null, expected a sequence at line 1 column "
       "13"},
      {"job without id", 200, R"({"data": [{"execute_steps": []}]})",
       "unexpected API response: json: missing field `id` at line 1 column 31"},
      {"id with a fraction", 200, R"({"data": [{"id": 1.5}]})",
       "unexpected API response: json: invalid type: floating point `1.5`, expected i64 at line "
       "1 column 20"},
      {"id past the signed range", 200, R"({"data": [{"id": 9223372036854775808}]})",
       "unexpected API response: json: invalid value: integer `9223372036854775808`, expected "
       "i64 at line 1 column 36"},
      {"steps null", 200, R"({"data": [{"id": 1, "execute_steps": null}]})",
       "unexpected API response: json: invalid type: null, expected a sequence at line 1 column "
       "41"},
      {"step not text", 200, R"({"data": [{"id": 1, "execute_steps": [7]}]})",
       "unexpected API response: json: invalid type: integer `7`, expected a string at line 1 "
       "column 39"},
      {"reply twice the key", 200, R"({"data": [], "data": []})",
       "unexpected API response: json: duplicate field `data` at line 1 column 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_jobs(c.status, c.body);
    auto mapping = fetch_job_model_mapping(creds());
    ASSERT_FALSE(mapping.ok());
    EXPECT_EQ(text_of(mapping.error()), c.error);
  }
}

TEST_F(DbtCloudApiTest, BodiesPastTenMebibytesAreRefused) {
  std::string body = R"({"data": [], "pad": ")";
  // 10 * 1024 * 1024 = 10485760 padding bytes plus the JSON around them exceed the limit named in
  // the message.
  body.append(10 * 1024 * 1024, 'x');
  body += "\"}";
  server_.set_jobs(200, body);
  auto mapping = fetch_job_model_mapping(creds());
  ASSERT_FALSE(mapping.ok());
  EXPECT_EQ(mapping.error().to_string(),
            "unexpected API response: response body is longer than 10485760 bytes");
}

TEST_F(DbtCloudApiTest, AWrongTokenIsRefusedWithoutEchoingIt) {
  // The fake server answers a wrong token with 401. The error shows only the status, though the
  // header still carried the wrong token as written.
  write_file(creds(), "account-id: 123\naccount-host: h\ntoken-value: wrong-Secret\n");
  auto mapping = fetch_job_model_mapping(creds());
  ASSERT_FALSE(mapping.ok());
  EXPECT_EQ(mapping.error().to_string(), "API request failed: http status: 401");
  EXPECT_EQ(server_.seen().at(0).authorization, "Token wrong-Secret");
}

TEST_F(DbtCloudApiTest, CredentialFailuresComeBeforeAnyRequest) {
  // An account host with a port is refused as kInvalidAccountHost by both calls, and seen() stays
  // empty.
  write_file(creds(), "account-id: 1\naccount-host: evil.example.com:8080\ntoken-value: x\n");
  EXPECT_EQ(fetch_job_model_mapping(creds()).error().kind,
            DbtCloudError::Kind::kInvalidAccountHost);
  EXPECT_EQ(check_running_jobs_for_asset(creds(), {1}).error().kind,
            DbtCloudError::Kind::kInvalidAccountHost);
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(DbtCloudApiTest, RunningJobsOfTheAssetAreKeptInReplyOrder) {
  // Only runs of jobs 11 and 12 are kept, in reply order. A missing status_humanized becomes an
  // empty string, and the request asks for status=3.
  server_.set_runs(200, R"({"data": [
      {"id": 901, "job_id": 12, "status_humanized": "Running"},
      {"id": 902, "job_id": 99, "status_humanized": "Running"},
      {"id": 903, "job_id": 11, "status_humanized": "Queued"},
      {"id": 904, "status_humanized": "Starting"},
      {"id": 905, "job_id": 11}
    ]})");
  auto running = check_running_jobs_for_asset(creds(), {11, 12});
  ASSERT_TRUE(running.ok()) << running.error();
  const std::vector<RunningJob> expected = {
      {901, 12, "Running"}, {903, 11, "Queued"}, {905, 11, ""}};
  EXPECT_EQ(*running, expected);
  EXPECT_EQ(server_.seen().at(0).target, "/api/v2/accounts/123/runs/?status=3");
  EXPECT_EQ(server_.seen().at(0).authorization, "Token " + std::string(kToken));
  EXPECT_EQ(server_.seen().at(0).content_type, "application/json");

  // A run without a job id counts as job 0.
  running = check_running_jobs_for_asset(creds(), {0});
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ(*running, (std::vector<RunningJob>{{904, 0, "Starting"}}));

  server_.set_runs(200, R"({"data": [{"job_id": 11}]})");
  EXPECT_EQ(text_of(check_running_jobs_for_asset(creds(), {11}).error()),
            "unexpected API response: json: missing field `id` at line 1 column 24");
  server_.set_runs(500, "{}");
  EXPECT_EQ(text_of(check_running_jobs_for_asset(creds(), {11}).error()),
            "API request failed: http status: 500");
}

TEST_F(DbtCloudApiTest, NoJobIdsMeansNoFileAndNoRequest) {
  // With no job ids, neither call reads the missing credentials file or sends a request. With one
  // id, reading the file fails first.
  const std::string missing = (dir_ / "absent.yml").string();
  auto running = check_running_jobs_for_asset(missing, {});
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_TRUE(running->empty());
  EXPECT_TRUE(preflight_check("orders", missing, {}).ok());
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(preflight_check("orders", missing, {11}).error().to_string(),
            "failed to read credentials file: " + missing + ": No such file or directory");
}

TEST_F(DbtCloudApiTest, PreflightRefusesWhileAJobOfTheAssetRuns) {
  server_.set_runs(200, R"({"data": [{"id": 1, "job_id": 11, "status_humanized": "Running"},
                                     {"id": 2, "job_id": 13, "status_humanized": "Running"}]})");
  // Only runs of jobs 11 and 12 are listed; job 13's run is not. The message names the asset and
  // lists one line per run, job id first, then status.
  auto refused = preflight_check("orders", creds(), {11, 12});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, DbtCloudError::Kind::kRunningJobs);
  EXPECT_EQ(refused.error().to_string(),
            "dbt Cloud has running jobs that include asset 'orders':\n  job-11 (Running)\n"
            "Use --force to override.");

  // Several runs of one job give one line each.
  server_.set_runs(200, R"({"data": [{"id": 1, "job_id": 12, "status_humanized": "Running"},
                                     {"id": 2, "job_id": 12, "status_humanized": "Queued"}]})");
  EXPECT_EQ(preflight_check("shop.orders", creds(), {11, 12}).error().to_string(),
            "dbt Cloud has running jobs that include asset 'shop.orders':\n  job-12 (Running)\n"
            "  job-12 (Queued)\nUse --force to override.");

  server_.set_runs(200, R"({"data": [{"id": 1, "job_id": 13, "status_humanized": "Running"}]})");
  EXPECT_TRUE(preflight_check("orders", creds(), {11, 12}).ok());
}

TEST_F(DbtCloudApiTest, AnUnresponsiveServiceIsGivenUpOnAfterTheTimeLimit) {
  server_.set_unresponsive(true);
  CallOptions call;
  // A short total limit; the error is an ordinary kApiRequest with by_stop unset, so a timeout can
  // be told apart from a stop.
  call.total_timeout = std::chrono::milliseconds(200);
  auto mapping = fetch_job_model_mapping(creds(), call);
  ASSERT_FALSE(mapping.ok());
  EXPECT_EQ(mapping.error().kind, DbtCloudError::Kind::kApiRequest);
  EXPECT_TRUE(text_of(mapping.error()).starts_with("API request failed: ")) << mapping.error();
  EXPECT_FALSE(mapping.error().by_stop) << "the time limit is no stop";
}

TEST_F(DbtCloudApiTest, AStopRequestAbandonsTheRequest) {
  server_.set_unresponsive(true);
  std::stop_source stop;
  std::optional<base::Result<void, DbtCloudError>> outcome;
  // The call runs on its own thread so the test can stop it while the request hangs.
  std::thread caller([&] {
    CallOptions call;
    call.stop = stop.get_token();
    outcome.emplace(preflight_check("orders", creds(), {11}, call));
  });
  // Waiting for the request to arrive ensures the stop interrupts a request already in flight.
  // arrived is checked only after join, so the thread is joined even when the wait fails.
  const bool arrived = server_.wait_for_requests(1);
  stop.request_stop();
  caller.join();
  ASSERT_TRUE(arrived) << "the request never reached the server";
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().to_string(), "API request failed: request cancelled");
  // by_stop marks the error as caused by the stop token, unlike the timeout above.
  EXPECT_TRUE(outcome->error().by_stop);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::origin::dbt::cloud
