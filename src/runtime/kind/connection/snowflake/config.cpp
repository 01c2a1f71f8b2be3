/*
 * Builds a SnowflakeConfig field by field from a dbt output; each VREL_TRY returns the first
 * missing required text as the error, so fields after it are not read.
 */
#include "runtime/kind/connection/snowflake/config.h"

#include "runtime/kind/connection/output_values.h"

namespace vrel::runtime::kind::connection::snowflake {

base::Result<SnowflakeConfig, ConnectionError> SnowflakeConfig::from_output(
    const dbt::AdapterConfig& output) {
  SnowflakeConfig config;
  config.account = VREL_TRY(require_str(output, "account"));
  config.user = VREL_TRY(require_str(output, "user"));
  config.database = VREL_TRY(require_str(output, "database"));
  config.schema = VREL_TRY(require_str(output, "schema"));
  config.warehouse = VREL_TRY(require_str(output, "warehouse"));
  // Not wrapped in VREL_TRY, so role and query_timeout cannot stop the build.
  config.role = optional_str(output, "role");
  config.private_key_path = VREL_TRY(require_str(output, "private_key_path"));
  config.timeout = optional_secs(output, "query_timeout");
  return config;
}

}  // namespace vrel::runtime::kind::connection::snowflake
