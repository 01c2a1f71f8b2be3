/*
 * Turns each kind of resolved connection into its warehouse client. Native BigQuery and Snowflake
 * configs are filled from their fields, taking the canonical default timeout when they set none;
 * DuckDB takes its path. A dbt connection loads and resolves its profile, then builds the client
 * named by the output's adapter type. BigQuery auth is checked on both paths, with oauth assumed
 * when no method is given, and any failure returns a ConnectionError with no client made.
 */
#include "runtime/kind/connection/connect.h"

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/quote.h"
#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "runtime/kind/connection/dbt/profiles.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "runtime/kind/connection/output_values.h"
#include "runtime/kind/connection/snowflake/snowflake_connection.h"

namespace vrel::runtime::kind::connection {

using base::Err;
using base::Result;
using duration::Duration;

namespace {

using Client = std::unique_ptr<Connection>;

// The method appears quoted with single marks in the unsupported-adapter text.
ConnectionError unknown_auth_method(std::string_view method) {
  return ConnectionError::unsupported_adapter(
      fmt::format("bigquery auth method {}", base::quote_found(method, base::Marks::kSingle)));
}

// The same length with its canonical text.
Duration canonical(const Duration& length) {
  // Round-trips through format_duration and parse so the Duration carries its canonical text; if
  // that text does not parse, the original is kept.
  auto parsed = Duration::parse(duration::format_duration(length.secs(), length.subsec_nanos()));
  return parsed.ok() ? std::move(parsed).value() : length;
}

Result<Client, ConnectionError> connect_bigquery(const ResolvedConnection::BigQuery& bq,
                                                 const std::optional<subprocess::EnvMap>& env,
                                                 const Duration& default_timeout) {
  bigquery::BigQueryConfig config;
  // The connection's own timeout wins over the default.
  config.timeout = bq.timeout ? *bq.timeout : default_timeout;
  std::string method = bq.method.value_or("oauth");
  // Only "service-account" needs a key file; "oauth", the default, needs none, and any other
  // method fails.
  if (method == "service-account") {
    if (!bq.keyfile) return Err{ConnectionError::missing_field("keyfile")};
    config.keyfile = bq.keyfile;
  } else if (method != "oauth") {
    return Err{unknown_auth_method(method)};
  }
  config.project = bq.project;
  config.dataset = bq.dataset;
  config.execution_project = bq.execution_project;
  // Of the clients built here, only this native BigQuery one receives the identity's environment.
  return Client(std::make_unique<bigquery::BigQueryConnection>(std::move(config), env));
}

Result<Client, ConnectionError> connect_snowflake(const ResolvedConnection::Snowflake& sf,
                                                  const Duration& default_timeout) {
  snowflake::SnowflakeConfig config;
  config.timeout = sf.timeout ? *sf.timeout : default_timeout;
  config.account = sf.account;
  config.user = sf.user;
  config.database = sf.database;
  config.schema = sf.schema;
  config.warehouse = sf.warehouse;
  config.private_key_path = sf.private_key_path;
  config.role = sf.role;
  return Client(std::make_unique<snowflake::SnowflakeConnection>(std::move(config)));
}

// Unlike the native path this accepts "oauth-secrets", and the timeout comes only from
// job_execution_timeout_seconds, with no default.
Result<Client, ConnectionError> bigquery_from_output(const dbt::AdapterConfig& output) {
  bigquery::BigQueryConfig config;
  // A missing project or dataset ends the build through VREL_TRY before the auth method is read.
  config.project = VREL_TRY(require_str(output, "project"));
  config.dataset = VREL_TRY(require_str(output, "dataset"));
  std::string method = optional_str(output, "method").value_or("oauth");
  if (method == "service-account") {
    config.keyfile = VREL_TRY(require_str(output, "keyfile"));
  } else if (method != "oauth" && method != "oauth-secrets") {
    return Err{unknown_auth_method(method)};
  }
  config.timeout = optional_secs(output, "job_execution_timeout_seconds");
  config.execution_project = optional_str(output, "execution_project");
  // An output's credentials come from the profile itself, never from an Identity.
  return Client(std::make_unique<bigquery::BigQueryConnection>(std::move(config), std::nullopt));
}

Result<Client, ConnectionError> connect_dbt(const ResolvedConnection::Dbt& dbt_connection) {
  auto to_auth = [](const dbt::DbtProfileError& e) { return ConnectionError::auth(e.to_string()); };
  // profiles_dir names a directory, and profiles.yml is appended to it.
  auto loaded = dbt_connection.profiles_dir
                    ? dbt::DbtProfilesFile::load(
                          std::filesystem::path(*dbt_connection.profiles_dir) / "profiles.yml")
                    : dbt::DbtProfilesFile::load_default();
  // Load and resolve failures both become Auth errors carrying the profile reader's text.
  if (!loaded.ok()) return Err{to_auth(loaded.error())};
  std::optional<std::string_view> target;
  // Without a target, which output to use is left to resolve.
  if (dbt_connection.target) target = *dbt_connection.target;
  auto resolved = loaded->resolve(dbt_connection.profile, target);
  if (!resolved.ok()) return Err{to_auth(resolved.error())};
  // The output is referenced, not copied, so every branch below finishes with it while `loaded` is
  // still in scope.
  const dbt::AdapterConfig& output = **resolved;

  // Adapter types compare exactly, so "BigQuery" falls through to the unsupported error.
  if (output.type == "bigquery") return bigquery_from_output(output);
  if (output.type == "snowflake") {
    auto config = VREL_TRY(snowflake::SnowflakeConfig::from_output(output));
    return Client(std::make_unique<snowflake::SnowflakeConnection>(std::move(config)));
  }
  if (output.type == "duckdb") {
    std::string path = VREL_TRY(require_str(output, "path"));
    return Client(std::make_unique<duckdb::DuckDbConnection>(std::move(path)));
  }
  // The unknown type is quoted with no marks.
  return Err{
      ConnectionError::unsupported_adapter(base::quote_found(output.type, base::Marks::kNone))};
}

}  // namespace

Result<std::unique_ptr<Connection>, ConnectionError> connect(const ResolvedConnection& resolved,
                                                             const Duration& default_timeout) {
  // Canonicalized once, before the variant is chosen, so both native clients see the same text.
  const Duration timeout = canonical(default_timeout);
  return std::visit(
      [&](const auto& variant) -> Result<Client, ConnectionError> {
        using V = std::decay_t<decltype(variant)>;
        // Any alternative not matched by the three branches above reaches connect_dbt.
        if constexpr (std::is_same_v<V, ResolvedConnection::BigQuery>) {
          return connect_bigquery(variant, resolved.identity_env, timeout);
        } else if constexpr (std::is_same_v<V, ResolvedConnection::Snowflake>) {
          return connect_snowflake(variant, timeout);
        } else if constexpr (std::is_same_v<V, ResolvedConnection::DuckDb>) {
          return Client(std::make_unique<duckdb::DuckDbConnection>(variant.path));
        } else {
          return connect_dbt(variant);
        }
      },
      resolved.value);
}

}  // namespace vrel::runtime::kind::connection
