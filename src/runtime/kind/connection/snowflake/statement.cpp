/*
 * Builds and reads the messages of the Snowflake statements endpoint. account_base_url gives the
 * host. statement_request_body and statement_post make the POST that submits a statement, and
 * statement_poll makes the GET that asks for its status. The two parsers read the replies. A
 * caller posts first; when the reply says the statement still runs, it takes the handle from
 * running_statement_handle and polls with it. The account and the handle both pass only_chars
 * before they become part of a URL, so neither can add a path, a query or another host.
 */
#include "runtime/kind/connection/snowflake/statement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/http/endpoints.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace vrel::runtime::kind::connection::snowflake {

using base::Err;

namespace {

// Only the handle of a still-running reply is read into this record.
struct RunningStatement {
  std::string statement_handle;
};

constexpr auto json_record(base::json::Tag<RunningStatement>) {
  return base::json::record<RunningStatement>(
      "struct RunningStatement",
      base::json::field("statementHandle", &RunningStatement::statement_handle));
}

// True when text is not empty and each byte is an ASCII letter, an ASCII digit or one of the bytes
// in `extra`. With "_.-", "my_acct.eu-1" passes and "a/b" fails on '/'. No byte of multibyte UTF-8
// is in these ranges, so any non-ASCII text fails.
bool only_chars(std::string_view text, std::string_view extra) {
  // An empty account would leave an empty host label, and an empty handle would leave an empty
  // path segment, so both are refused.
  if (text.empty()) return false;
  for (char ch : text) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && extra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Every failure to read a reply becomes the same kind of query error, with one shared prefix.
ConnectionError unparsable(std::string_view why) {
  return ConnectionError::query(fmt::format("failed to parse Snowflake response: {}", why));
}

}  // namespace

base::Result<std::string, ConnectionError> account_base_url(std::string_view account) {
  // The account comes from profiles.yml, beside the password: a password given under the wrong
  // key must not reach the message, so the value is not quoted.
  if (!only_chars(account, "_.-")) {
    return Err{ConnectionError::http(
        "invalid Snowflake account: only letters, digits, '_', '.' and '-' may form the host "
        "name")};
  }
  // The address goes through base_url for the kSnowflake service, which can supply the test
  // override in place of the built host.
  return base::http::base_url(base::http::Service::kSnowflake,
                              fmt::format("https://{}.snowflakecomputing.com", account));
}

base::Result<std::string, ConnectionError> statement_request_body(const SnowflakeConfig& config,
                                                                  std::string_view sql) {
  // The SQL is checked before any JSON is built, so text that is not valid UTF-8 fails as a query
  // error rather than inside the serializer.
  if (const auto bad = base::find_invalid_utf8(sql)) {
    return Err{ConnectionError::query(
        fmt::format("the statement is not valid UTF-8 (byte {} is not)", *bad))};
  }
  // ordered_json keeps members in insertion order, which is why the assignments below follow the
  // member order the body promises.
  nlohmann::ordered_json body;
  body["statement"] = std::string(sql);
  // A timeout above 4294967295 seconds sends no `timeout` member at all, so the service's own
  // default applies; a limit of 5000000000 seconds is left out this way.
  if (config.timeout && config.timeout->secs() <= std::numeric_limits<std::uint32_t>::max()) {
    // The service reads 0 as its own maximum (days), so a limit under a second is sent as the
    // shortest one it can express.
    body["timeout"] = std::max<std::uint64_t>(config.timeout->secs(), 1);
  }
  body["database"] = config.database;
  body["schema"] = config.schema;
  body["warehouse"] = config.warehouse;
  // Without a role, no `role` key is written.
  if (config.role) body["role"] = *config.role;
  return base::json::dump_state(body);
}

// The body is taken by value and moved into the request; the token appears only in the
// Authorization header.
base::http::Request statement_post(std::string_view base_url, std::string_view token,
                                   std::string body) {
  auto request = base::http::Request::post(fmt::format("{}/api/v2/statements", base_url));
  request.header("Authorization", fmt::format("Bearer {}", token));
  request.header("Content-Type", "application/json");
  request.header("Accept", "application/json");
  // Both the POST and the poll always declare the bearer token to be a key-pair JWT.
  request.header("X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT");
  request.body = std::move(body);
  return request;
}

// The handle is expected to come from running_statement_handle, whose character check keeps it to
// one path segment.
base::http::Request statement_poll(std::string_view base_url, std::string_view handle,
                                   std::string_view token) {
  auto request = base::http::Request::get(fmt::format("{}/api/v2/statements/{}", base_url, handle));
  request.header("Authorization", fmt::format("Bearer {}", token));
  request.header("Accept", "application/json");
  request.header("X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT");
  return request;
}

// Any JSON or record failure becomes one query error through unparsable. A reply with none of
// data, message or code still parses, with all three left empty.
base::Result<StatementResponse, ConnectionError> parse_statement_response(std::string_view body) {
  auto parsed = base::json::read_text<StatementResponse>(body);
  if (!parsed.ok()) return Err{unparsable(parsed.error().to_string())};
  return std::move(parsed).value();
}

base::Result<std::string, ConnectionError> running_statement_handle(std::string_view body) {
  auto parsed = base::json::read_text<RunningStatement>(body);
  if (!parsed.ok()) return Err{unparsable(parsed.error().to_string())};
  // The handle goes into the poll URL unescaped, so '/', '?', '%' or '.' could change the path.
  // "01a-b_2" passes, and "../x" fails.
  if (!only_chars(parsed->statement_handle, "_-")) {
    return Err{
        unparsable("the statement handle holds characters other than letters, digits, "
                   "'_' and '-'")};
  }
  return std::move(parsed->statement_handle);
}

}  // namespace vrel::runtime::kind::connection::snowflake
