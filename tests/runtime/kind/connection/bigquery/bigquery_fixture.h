// What the BigQuery client tests share: the fake token endpoint and REST API reached through
// the endpoint seam, a service-account key generated once per program, and clients built on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto/rsa.h"
#include "base/http/endpoints.h"
#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "support/temp_dir.h"
#include "tools/bigquery/fake_bigquery_server.h"

namespace vrel::runtime::kind::connection::bigquery {

// A fresh RSA key for the whole program; no key is ever committed.
inline const std::string& test_key_pem() {
  static const std::string pem =
      base::crypto::generate_rsa_key_pem(2048, base::crypto::PemForm::kPkcs8).value();
  return pem;
}

inline std::string test_key_public_der() {
  return base::crypto::PrivateKey::from_pem(test_key_pem()).value().public_key_der().value();
}

// One row of one cell, as a `queries` reply carries a scalar.
inline std::string scalar_reply(const nlohmann::json& value) {
  return nlohmann::json{{"jobComplete", true}, {"rows", {{{"f", {{{"v", value}}}}}}}}.dump();
}

class BigQueryTest : public ::testing::Test {
 protected:
  BigQueryTest()
      : bigquery_url_(base::http::Service::kBigQuery, server_.url()),
        oauth_url_(base::http::Service::kGoogleOAuth, server_.url()) {
    server_.expect_signing_key(test_key_public_der());
  }

  // A service-account key file whose token_uri is the fake's token endpoint.
  std::string write_key_file(const std::string& name = "key.json") {
    nlohmann::json key = {{"type", "service_account"},
                          {"client_email", "loader@proj.iam.gserviceaccount.com"},
                          {"private_key", test_key_pem()},
                          {"token_uri", server_.url() + "/token"}};
    vrel::testing::write_file(dir_ / name, key.dump());
    return (dir_ / name).string();
  }

  // A service-account client of project p and dataset d.
  BigQueryConnection client(std::optional<std::string> execution_project = std::nullopt,
                            std::optional<duration::Duration> timeout = std::nullopt) {
    BigQueryConfig config;
    config.project = "p";
    config.dataset = "d";
    config.keyfile = write_key_file();
    config.execution_project = std::move(execution_project);
    config.timeout = std::move(timeout);
    return BigQueryConnection(std::move(config), std::nullopt);
  }

  vrel::testing::FakeBigQueryServer server_;
  base::http::ScopedBaseUrl bigquery_url_;
  base::http::ScopedBaseUrl oauth_url_;
  vrel::testing::TempDir dir_;
};

}  // namespace vrel::runtime::kind::connection::bigquery
