// SnowflakeConnection: the Snowflake client's settings as connect builds them, from a native
// connection or a dbt output. Immutable once built; operations are const and may run at once.
// The operations that reach Snowflake fail until the network client is part of the build.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection.h"
#include "runtime/kind/connection/dbt/profiles.h"

namespace vrel::runtime::kind::connection::snowflake {

struct SnowflakeConfig {
  std::string account;
  std::string user;
  std::string database;
  std::string schema;
  std::string warehouse;
  std::string private_key_path;
  std::optional<std::string> role;
  std::optional<duration::Duration> timeout;

  // A dbt output: `account`, `user`, `database`, `schema`, `warehouse` required texts (checked
  // in this order), `role` an optional text, `private_key_path` required, `query_timeout` whole
  // seconds. The first failure is returned.
  static base::Result<SnowflakeConfig, ConnectionError> from_output(
      const dbt::AdapterConfig& output);

  bool operator==(const SnowflakeConfig&) const = default;
};

class SnowflakeConnection final : public Connection {
 public:
  explicit SnowflakeConnection(SnowflakeConfig config) : config_(std::move(config)) {}

  const SnowflakeConfig& config() const { return config_; }

  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const StopWhen& when) const override;
  ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::kSnowflake; }
  ConnectionResult<void> execute_sql(std::string_view sql, const StopWhen& when) const override;
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const StopWhen& when) const override;

 private:
  SnowflakeConfig config_;
};

}  // namespace vrel::runtime::kind::connection::snowflake
