// BigQuery calls without a caller deadline against a peer that accepts and never answers: the
// stall limit ends every exchange (the token request, the query, the load) with a clear error.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bigquery_fixture.h"
#include "runtime/kind/connection/call_limits.h"
#include "support/silent_peer.h"

namespace vrel::runtime::kind::connection::bigquery {
namespace {
namespace VREL_UNITY_ID {

// Fixture that pairs BigQueryTest with a SilentPeer, which accepts connections and never replies,
// and a one-second warehouse stall limit held for the fixture's life. Each stalled exchange
// therefore fails after about a second instead of waiting with no end.
class BigQueryStallTest : public BigQueryTest {
 protected:
  vrel::testing::SilentPeer peer_;
  ScopedWarehouseStallLimit limit_{std::chrono::seconds(1)};
};

// The ASSERT_FALSE returns only from this helper, so a failing call does not stop the loop over
// the other calls. Both the error kind and the "too slow" text must match.
void expect_stalled(const ConnectionResult<void>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ConnectionError::Kind::kHttp);
  EXPECT_NE(result.error().to_string().find("too slow"), std::string::npos)
      << result.error().to_string();
}

// Reduces a result of any value type to ConnectionResult<void>, so calls that return rows or a
// scalar fit one table with calls that return nothing. An error is moved through; a value is
// dropped.
template <class T>
ConnectionResult<void> drop(ConnectionResult<T> result) {
  if (!result.ok()) return base::Err{std::move(result).error()};
  return {};
}

TEST_F(BigQueryStallTest, EveryExchangeEndsAtTheStallLimit) {
  ASSERT_TRUE(peer_.ok());
  vrel::testing::write_file(dir_ / "rows.jsonl", "{\"a\":1}\n");
  // The scoped override sends every BigQuery request to the silent peer until the end of the test.
  base::http::ScopedBaseUrl silent_bigquery(base::http::Service::kBigQuery, peer_.url());
  BigQueryConnection bq = client();
  // Each lambda captures bq by reference, so all four calls run on the one client built above.
  const std::vector<std::pair<std::string, std::function<ConnectionResult<void>()>>> calls = {
      {"query_scalar", [&] { return drop(bq.query_scalar("SELECT 1", {})); }},
      {"execute_sql", [&] { return bq.execute_sql("SELECT 1", {}); }},
      {"query_rows", [&] { return drop(bq.query_rows("SELECT 1", {})); }},
      {"load_jsonl", [&] { return bq.load_jsonl("d", "t", dir_ / "rows.jsonl", {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    expect_stalled(call());
  }
}

TEST_F(BigQueryStallTest, AStalledTokenEndpointEndsTheCall) {
  ASSERT_TRUE(peer_.ok());
  // The fixture's key file is rewritten with token_uri on the silent peer. The token request is
  // then the exchange that stalls, before any query is sent.
  nlohmann::json key = nlohmann::json::parse(vrel::testing::read_file(write_key_file()));
  key["token_uri"] = peer_.url() + "/token";
  vrel::testing::write_file(dir_ / "stalled_key.json", key.dump());
  // The Google OAuth base URL leads to the same silent peer, as the key's token_uri does.
  base::http::ScopedBaseUrl silent_oauth(base::http::Service::kGoogleOAuth, peer_.url());
  BigQueryConfig config;
  config.project = "p";
  config.dataset = "d";
  config.keyfile = (dir_ / "stalled_key.json").string();
  // The client is built straight from a config with a keyfile and no identity environment.
  auto result = BigQueryConnection(config, std::nullopt).query_scalar("SELECT 1", {});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("too slow"), std::string::npos)
      << result.error().to_string();
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::bigquery
