#include "runtime/kind/connection/snowflake/snowflake_connection.h"

#include "runtime/kind/connection/network_unavailable.h"
#include "runtime/kind/connection/output_values.h"

namespace vrel::runtime::kind::connection::snowflake {

using base::Err;

namespace {
ConnectionError unavailable() { return network_client_unavailable("Snowflake"); }
}  // namespace

base::Result<SnowflakeConfig, ConnectionError> SnowflakeConfig::from_output(
    const dbt::AdapterConfig& output) {
  SnowflakeConfig config;
  config.account = VREL_TRY(require_str(output, "account"));
  config.user = VREL_TRY(require_str(output, "user"));
  config.database = VREL_TRY(require_str(output, "database"));
  config.schema = VREL_TRY(require_str(output, "schema"));
  config.warehouse = VREL_TRY(require_str(output, "warehouse"));
  config.role = optional_str(output, "role");
  config.private_key_path = VREL_TRY(require_str(output, "private_key_path"));
  config.timeout = optional_secs(output, "query_timeout");
  return config;
}

ConnectionResult<nlohmann::json> SnowflakeConnection::query_scalar(std::string_view,
                                                                   const StopWhen&) const {
  return Err{unavailable()};
}

ConnectionResult<std::string> SnowflakeConnection::freshness_sql(
    std::string_view, std::optional<std::string_view>) const {
  return Err{unavailable()};
}

ConnectionResult<void> SnowflakeConnection::execute_sql(std::string_view, const StopWhen&) const {
  return Err{unavailable()};
}

ConnectionResult<void> SnowflakeConnection::load_jsonl(std::string_view, std::string_view,
                                                       const std::filesystem::path&,
                                                       const StopWhen&) const {
  return Err{unavailable()};
}

}  // namespace vrel::runtime::kind::connection::snowflake
