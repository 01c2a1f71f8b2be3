// SnowflakeConnection: the Snowflake client. Every statement is one POST to the SQL API's
// statements endpoint, signed with a fresh key-pair token, and polled on its status path while
// the service reports it as still running. Holds only its settings; operations are const, may
// run at once, and block their calling thread, each exchange ending when the caller gives up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/kind/connection/connection.h"
#include "runtime/kind/connection/snowflake/config.h"
#include "runtime/kind/connection/snowflake/statement.h"

namespace vrel::runtime::kind::connection::snowflake {

class SnowflakeConnection final : public Connection {
 public:
  explicit SnowflakeConnection(SnowflakeConfig config) : config_(std::move(config)) {}

  const SnowflakeConfig& config() const { return config_; }

  // Blocking: reads the key, signs a token, posts one statement and returns the final reply
  // without looking at its `code`. A reply saying the statement still runs (status 202) is
  // followed on its status path, with a growing pause between looks, until the statement ends
  // or the caller gives up (then kAbandoned). Giving up also cuts short the exchange in
  // flight, the post included, and an exchange that stalls fails (warehouse_stall_limit).
  ConnectionResult<StatementResponse> execute_statement_sync(std::string_view sql,
                                                             const base::Bound& when = {}) const;

  // The first value of the first row as the reply gives it; the reply's code is not examined.
  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const base::Bound& when) const override;
  ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::kSnowflake; }
  // Succeeds when the reply has no code or "090001".
  ConnectionResult<void> execute_sql(std::string_view sql, const base::Bound& when) const override;
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
  // CREATE OR REPLACE of a one-column VARIANT table, then one INSERT per 10,000 lines (the first
  // one overwriting), all built before the first is sent and sent one after another, stopping at
  // the first failure. An empty dataset means the schema setting; a file without lines sends
  // nothing.
  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const base::Bound& when) const override;
  // DROP TABLE IF EXISTS "schema"."table", the schema chosen as load_jsonl chooses it.
  ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                    const base::Bound& when) const override;

 private:
  // execute_statement_sync, unless the caller has already given up (then kAbandoned).
  ConnectionResult<StatementResponse> run_statement(std::string_view sql,
                                                    const base::Bound& when) const;

  SnowflakeConfig config_;
};

}  // namespace vrel::runtime::kind::connection::snowflake
