// BigQueryConnection: the BigQuery client (REST API v2). Immutable once built; operations are
// const and may run on several threads at once. Every operation that reaches BigQuery asks for a
// new access token, sends its request and, when the job has not finished, follows it until it
// has; each blocks the calling thread until then, an error, or the caller's bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::bigquery {

struct BigQueryConfig {
  std::string project;
  std::string dataset;
  // The service-account key file; set only for the service-account method.
  std::optional<std::string> keyfile;
  std::optional<std::string> execution_project;
  std::optional<duration::Duration> timeout;

  bool operator==(const BigQueryConfig&) const = default;
};

class BigQueryConnection final : public Connection {
 public:
  // `identity_env` is the env map of the connection's Identity, values not yet expanded; it may
  // hold credentials, so it never goes into a log event or an error text.
  BigQueryConnection(BigQueryConfig config,
                     std::optional<std::map<std::string, std::string>> identity_env)
      : config_(std::move(config)), identity_env_(std::move(identity_env)) {}

  const BigQueryConfig& config() const { return config_; }
  const std::optional<std::map<std::string, std::string>>& identity_env() const {
    return identity_env_;
  }

  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const base::Bound& when) const override;
  // Never fails.
  ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::kBigQuery; }
  ConnectionResult<void> execute_sql(std::string_view sql, const base::Bound& when) const override;
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
  // Succeeds once the job is DONE without an error.
  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const base::Bound& when) const override;
  // DROP TABLE IF EXISTS `dataset.table`, run as a query.
  ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                    const base::Bound& when) const override;
  ConnectionResult<std::vector<nlohmann::json>> query_rows(std::string_view sql,
                                                           const base::Bound& when) const override;

 private:
  // The project jobs run in: the execution project when set.
  const std::string& job_project() const;
  // One `queries` request and the wait for its job; the final reply.
  ConnectionResult<nlohmann::json> run_query(std::string_view sql, const base::Bound& when) const;

  BigQueryConfig config_;
  std::optional<std::map<std::string, std::string>> identity_env_;
};

}  // namespace vrel::runtime::kind::connection::bigquery
