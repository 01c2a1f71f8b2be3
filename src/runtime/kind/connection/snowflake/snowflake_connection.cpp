#include "runtime/kind/connection/snowflake/snowflake_connection.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/utf8.h"
#include "runtime/kind/connection/call_limits.h"
#include "runtime/kind/connection/poll_backoff.h"
#include "runtime/kind/connection/snowflake/key_pair.h"
#include "runtime/kind/connection/snowflake/sql.h"

namespace vrel::runtime::kind::connection::snowflake {

namespace http = base::http;
using base::Err;

namespace {

// Statements that outlive the service's first answer (about 45 seconds) are looked at again
// quickly at first, then every few seconds.
constexpr std::chrono::milliseconds kLongestPause{5000};

ConnectionError exchange_error(const http::HttpError& error, const base::Bound& when) {
  // The exchange was cut short (or timed out) because the caller gave up.
  if (auto abandoned = abandoned_exchange(error, when)) return std::move(*abandoned);
  switch (error.kind) {
    case http::HttpErrorKind::kBodyTooLarge:
      return ConnectionError::query(
          fmt::format("failed to parse Snowflake response: {}", error.to_string()));
    default:
      return ConnectionError::http(error.to_string());
  }
}

std::uint64_t now_secs() {
  const auto since_epoch = base::system_clock().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

ConnectionResult<StatementResponse> SnowflakeConnection::execute_statement_sync(
    std::string_view sql, const base::Bound& when) const {
  const std::string base_url = VREL_TRY(account_base_url(config_.account));
  const KeyPairSigner signer =
      VREL_TRY(KeyPairSigner::load(config_.account, config_.user, config_.private_key_path));
  std::string body = VREL_TRY(statement_request_body(config_, sql));

  // Every exchange ends when the caller gives up (its stop request or its deadline) or the peer
  // stalls: an abandoned call must leave no connection behind. A statement that reached the
  // service before then runs on there, unobserved.
  auto reply =
      http::send(statement_post(base_url, VREL_TRY(signer.token(now_secs())), std::move(body)),
                 warehouse_send_options(when));
  if (!reply.ok()) return Err{exchange_error(reply.error(), when)};

  std::optional<std::string> handle;
  PollBackoff backoff(kLongestPause);
  while (reply->status == 202) {
    if (!handle) handle = VREL_TRY(running_statement_handle(reply->body));
    if (!backoff.wait(when)) return Err{abandoned_error(when)};
    // A fresh token for every look: a statement may run longer than one token's minute.
    reply = http::send(statement_poll(base_url, *handle, VREL_TRY(signer.token(now_secs()))),
                       warehouse_send_options(when));
    if (!reply.ok()) return Err{exchange_error(reply.error(), when)};
  }
  return parse_statement_response(reply->body);
}

ConnectionResult<StatementResponse> SnowflakeConnection::run_statement(
    std::string_view sql, const base::Bound& when) const {
  // Nobody waits for a statement sent after the caller gave up: none is sent.
  if (when.passed()) return Err{abandoned_error(when)};
  return execute_statement_sync(sql, when);
}

ConnectionResult<nlohmann::json> SnowflakeConnection::query_scalar(std::string_view sql,
                                                                   const base::Bound& when) const {
  StatementResponse reply = VREL_TRY(run_statement(sql, when));
  if (!reply.data || reply.data->empty() || reply.data->front().empty()) {
    return Err{ConnectionError::query("query returned no rows")};
  }
  return std::move(reply.data->front().front());
}

ConnectionResult<std::string> SnowflakeConnection::freshness_sql(
    std::string_view table, std::optional<std::string_view> column) const {
  return freshness_query(config_.database, config_.schema, table, column);
}

ConnectionResult<void> SnowflakeConnection::execute_sql(std::string_view sql,
                                                        const base::Bound& when) const {
  StatementResponse reply = VREL_TRY(run_statement(sql, when));
  if (reply.code && *reply.code != "090001") {
    return Err{ConnectionError::query(
        fmt::format("Snowflake error {}: {}", *reply.code, reply.message.value_or("")))};
  }
  return {};
}

ConnectionResult<void> SnowflakeConnection::load_jsonl(std::string_view dataset,
                                                       std::string_view table,
                                                       const std::filesystem::path& path,
                                                       const base::Bound& when) const {
  if (when.passed()) return Err{abandoned_error(when)};
  const std::string_view schema = dataset.empty() ? std::string_view(config_.schema) : dataset;
  const std::string text = VREL_TRY(read_jsonl_file(path));
  if (base::find_invalid_utf8(text)) {
    return Err{ConnectionError::query("cannot read JSONL file: the file is not valid UTF-8")};
  }
  const std::vector<std::string> statements =
      build_load_statements(schema, table, split_jsonl_lines(text));
  for (const std::string& statement : statements) {
    // Chunks not sent yet are left alone once nobody waits for the load.
    if (when.passed()) return Err{abandoned_error(when)};
    VREL_TRY(execute_statement_sync(statement, when));
  }
  return {};
}

ConnectionResult<void> SnowflakeConnection::drop_table(std::string_view dataset,
                                                       std::string_view table,
                                                       const base::Bound& when) const {
  const std::string_view schema = dataset.empty() ? std::string_view(config_.schema) : dataset;
  return execute_sql(
      fmt::format("DROP TABLE IF EXISTS {}.{}", quote_identifier(schema), quote_identifier(table)),
      when);
}

}  // namespace vrel::runtime::kind::connection::snowflake
