// SnowflakeConfig: the Snowflake client's settings as connect builds them, from a native
// connection or a dbt output. A plain value, copied into every blocking task that uses it.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection_error.h"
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

}  // namespace vrel::runtime::kind::connection::snowflake
