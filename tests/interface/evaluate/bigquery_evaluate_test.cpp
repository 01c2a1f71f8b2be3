// evaluate_all over a target whose assets use a BigQuery connection: Freshness and SQL
// conditions go through the token endpoint and the REST API of the loopback fake, reached
// through the endpoint seam.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/rsa.h"
#include "base/http/endpoints.h"
#include "interface/evaluate/evaluate_all.h"
#include "support/temp_dir.h"
#include "tools/bigquery/fake_bigquery_server.h"

namespace vrel::interface::evaluate {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using Reply = vrel::testing::FakeBigQueryServer::Reply;
using Names = std::vector<std::string>;

// VREL_FIXTURES_DIR comes from the build. The compiled target there holds the analytics assets
// used below.
const fs::path kTarget = fs::path(VREL_FIXTURES_DIR) / "evaluate" / "bigquery_target";

// A TIMESTAMP as the REST API gives it: seconds since the epoch in floating-point notation.
std::string bigquery_timestamp(std::chrono::system_clock::time_point at) {
  // Seconds since the epoch as a double. For example, 1700000000.5 seconds becomes 1.7000000005,
  // and the written text is "1.7000000005E9".
  const double secs = std::chrono::duration<double>(at.time_since_epoch()).count();
  return fmt::format("{}E9", secs / 1e9);
}

// Builds a completed query reply whose single row holds a single cell:
// {"jobComplete":true,"rows":[{"f":[{"v":value}]}]}.
Reply scalar(const nlohmann::json& value) {
  return Reply{200,
               nlohmann::json{{"jobComplete", true}, {"rows", {{{"f", {{{"v", value}}}}}}}}.dump()};
}

class BigQueryEvaluateTest : public ::testing::Test {
 protected:
  // The two ScopedBaseUrl members point the BigQuery and Google OAuth services at the fake server
  // while the fixture lives. server_ is declared before them, so it is built first and its url()
  // is ready in these initializers.
  BigQueryEvaluateTest()
      : bigquery_url_(base::http::Service::kBigQuery, server_.url()),
        oauth_url_(base::http::Service::kGoogleOAuth, server_.url()) {
    const std::string pem =
        base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8).value();
    // The fake gets the public key of the generated pair, so it can check each signed assertion;
    // the test reads the result as signature_ok on every grant.
    server_.expect_signing_key(
        base::crypto::PrivateKey::from_pem(pem).value().public_key_der().value());
    // The connection names no key file: the default credentials file below HOME serves.
    nlohmann::json adc = {{"type", "service_account"},
                          {"client_email", "ci@proj.iam.gserviceaccount.com"},
                          {"private_key", pem},
                          {"token_uri", server_.url() + "/token"}};
    // token_uri sends token requests to the fake's /token, and the file sits under HOME where the
    // existing comment says it is looked for.
    vrel::testing::write_file(
        fs::path(std::getenv("HOME")) / ".config/gcloud/application_default_credentials.json",
        adc.dump());
    // The only GET in the expected traffic is the follow-up of the partitions job, answered with
    // the current time so the events Freshness check is ready. Every POST is matched on its query
    // text.
    server_.on_request([](const vrel::testing::FakeBigQueryServer::Request& request) {
      const auto now = std::chrono::system_clock::now();
      if (request.method == "GET") return scalar(bigquery_timestamp(now));
      const std::string sql = nlohmann::json::parse(request.body).at("query");
      // This reply makes the client issue GET /queries/fresh_1?location=EU, which appears in the
      // expected targets.
      if (sql.find("INFORMATION_SCHEMA.PARTITIONS") != std::string::npos) {
        // Not complete at first: the client follows the job in its location.
        return Reply{200, R"({"jobComplete":false,"jobReference":{"projectId":"proj",)"
                          R"("jobId":"fresh_1","location":"EU"}})"};
      }
      // Answering three hours ago gives an age of about 10800s. That exceeds the 3600s max age, so
      // orders' Freshness drifts, and the regex allows 108\d\d for the seconds that pass during
      // the run.
      if (sql == "SELECT MAX(`updated_at`) FROM `analytics.orders`") {
        return scalar(bigquery_timestamp(now - std::chrono::hours(3)));
      }
      // The events check gets the text "true" and the orders check gets the boolean false. The
      // events check ends ready and the orders check drifts with "condition returned false".
      if (sql == "SELECT COUNT(*) > 0 FROM analytics.events") return scalar("true");
      if (sql == "SELECT SUM(amount) = 0 FROM analytics.orders") return scalar(false);
      // Any other query gets a 403, which is what the denied asset's query receives.
      return Reply{403, R"({"error":{"code":403}})"};
    });
  }

  std::string run(const Names& selectors, bool dry_run = false) {
    // Passes no excludes and uses a cache directory relative to the working directory.
    auto result = evaluate_all(kTarget, selectors, {}, fs::path("cache"), dry_run);
    return result.ok() ? *result : "error: " + result.error().to_string();
  }

  vrel::testing::FakeBigQueryServer server_;
  base::http::ScopedBaseUrl bigquery_url_;
  base::http::ScopedBaseUrl oauth_url_;
};

TEST_F(BigQueryEvaluateTest, ConditionsRunThroughTheRestApi) {
  const std::string got = run({"analytics.events", "analytics.orders"});
  // A regex is used because the reported age in seconds changes with timing.
  const std::regex expected(
      R"(\[\{"assetName":"analytics.events","conditions":\[)"
      R"(\{"conditionName":"recent","conditionType":"Freshness","status":\{"state":"ready"\}\},)"
      R"(\{"conditionName":"has_rows","conditionType":"SQL","status":\{"state":"ready"\}\}\],)"
      R"("ready":true\},)"
      R"(\{"assetName":"analytics.orders","conditions":\[)"
      R"(\{"conditionName":"recent","conditionType":"Freshness","status":\{"reason":)"
      R"("last updated 108\d\ds ago, max age is 3600s","state":"drifted"\}\},)"
      R"(\{"conditionName":"balanced","conditionType":"SQL","status":\{"reason":)"
      R"("condition returned false","state":"drifted"\}\}\],"ready":false\}\])");
  EXPECT_TRUE(std::regex_match(got, expected)) << got;

  // Every token was a verified service-account assertion, one per query.
  const auto grants = server_.grants();
  // Four POST queries take one grant each; the GET follow-up adds none.
  ASSERT_EQ(grants.size(), 4u);
  for (const auto& grant : grants) EXPECT_TRUE(grant.signature_ok);
  for (const auto& request : server_.requests()) {
    if (request.method != "POST") continue;
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body.at("defaultDataset"),
              (nlohmann::json{{"datasetId", "analytics"}, {"projectId", "proj"}}));
    // Every POST must carry the connection's default dataset and a 30000 ms timeout.
    EXPECT_EQ(body.at("timeoutMs"), 30000);
  }
  auto targets = server_.targets();
  // Sorting makes the comparison independent of the order the requests arrive in.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (Names{"GET /bigquery/v2/projects/proj/queries/fresh_1?location=EU",
                            "POST /bigquery/v2/projects/proj/queries",
                            "POST /bigquery/v2/projects/proj/queries",
                            "POST /bigquery/v2/projects/proj/queries",
                            "POST /bigquery/v2/projects/proj/queries"}));
}

TEST_F(BigQueryEvaluateTest, RefusedQueriesFailTheCallAndDryRunsSendNothing) {
  // One refused query fails the whole call, with the HTTP status carried in the message.
  EXPECT_EQ(run({"analytics.denied"}), "error: connection error: http error: http status: 403");
  // The request count is saved before the dry run so the check below can show that the dry run
  // sent nothing.
  const std::size_t sent = server_.requests().size();
  EXPECT_EQ(run({"analytics.denied"}, true),
            R"([{"assetName":"analytics.denied","conditions":[{"evaluateCacheTtl":null,)"
            R"("interval":null,"name":"has_rows","query":"SELECT COUNT(*) > 0 FROM )"
            R"(analytics.denied","type":"SQL"}]}])");
  EXPECT_EQ(server_.requests().size(), sent);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::evaluate
