// The statements endpoint of the SQL API as the Snowflake client speaks it: where requests go,
// the request body, and the replies read back. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json/read.h"
#include "base/result.h"
#include "runtime/kind/connection/connection_error.h"
#include "runtime/kind/connection/snowflake/config.h"

namespace vrel::runtime::kind::connection::snowflake {

// The reply to a statement; an absent or null member counts as absent, other members are
// skipped, a member given twice makes the reply unreadable.
struct StatementResponse {
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
  std::optional<std::string> message;
  std::optional<std::string> code;
};

constexpr auto json_record(base::json::Tag<StatementResponse>) {
  return base::json::record<StatementResponse>(
      "struct StatementResponse", base::json::field("data", &StatementResponse::data),
      base::json::field("message", &StatementResponse::message),
      base::json::field("code", &StatementResponse::code));
}

// "https://{account}.snowflakecomputing.com" with the account as written, or the test override.
// The account must match [A-Za-z0-9_.-]+ so that the signed token never goes to another host;
// any other text fails with kHttp.
base::Result<std::string, ConnectionError> account_base_url(std::string_view account);

// The JSON body, indented by two spaces, members in this order: statement, timeout (whole
// seconds, at least 1; left out without a timeout or above 4294967295), database, schema,
// warehouse, role (left out without one). SQL that is not valid UTF-8 fails with kQuery.
base::Result<std::string, ConnectionError> statement_request_body(const SnowflakeConfig& config,
                                                                  std::string_view sql);

// The POST of one statement to "{base_url}/api/v2/statements" with its headers in this order:
// Authorization "Bearer {token}", Content-Type and Accept "application/json",
// X-Snowflake-Authorization-Token-Type "KEYPAIR_JWT".
base::http::Request statement_post(std::string_view base_url, std::string_view token,
                                   std::string body);
// The GET of a running statement's status, "{base_url}/api/v2/statements/{handle}", with the
// same headers but Content-Type.
base::http::Request statement_poll(std::string_view base_url, std::string_view handle,
                                   std::string_view token);

// Query "failed to parse Snowflake response: {}" when the body is not a StatementResponse.
base::Result<StatementResponse, ConnectionError> parse_statement_response(std::string_view body);

// The `statementHandle` of a reply saying the statement still runs. It becomes part of the
// status path, so it must match [A-Za-z0-9_-]+; otherwise, or when missing, kQuery.
base::Result<std::string, ConnectionError> running_statement_handle(std::string_view body);

}  // namespace vrel::runtime::kind::connection::snowflake
