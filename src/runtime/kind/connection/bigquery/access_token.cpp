/*
 * Gets a BigQuery access token for one operation and expands the ${NAME} templates in an
 * identity's values. access_token picks the credentials source and, for an identity's credentials
 * path, resolves it through expand_identity_value, which reads variables through
 * environment_value. from_auth turns a failed token exchange into a ConnectionError, using the
 * caller's Bound to tell a give-up from a service failure. Nothing is kept between calls.
 */
#include "runtime/kind/connection/bigquery/access_token.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/google_auth/credentials.h"
#include "base/google_auth/token.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "runtime/kind/connection/bigquery/rest.h"
#include "runtime/kind/connection/call_limits.h"

namespace vrel::runtime::kind::connection::bigquery {

namespace google_auth = base::google_auth;
using base::Err;

namespace {

std::optional<std::string> environment_value(std::string_view name) {
  // No variable can have such a name, and getenv("A=B") would return part of the value of A.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  // The std::string copy supplies the terminating NUL that getenv needs; the check above keeps
  // that copy from cutting a name short at an embedded NUL.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 is treated as unset, so the caller reports the variable as not
  // set.
  if (base::find_invalid_utf8(text)) return std::nullopt;
  return text;
}

// A token request that the caller's stop cancelled, or that failed once its deadline had come, was
// given up; any other failure is the token service's, whenever the stop came.
ConnectionError from_auth(const google_auth::AuthError& error, const base::Bound& when) {
  if (error.by_stop) return abandoned_by(true);
  if (when.passed().by_deadline) return abandoned_by(false);
  if (error.kind == google_auth::AuthError::Kind::kHttp)
    return ConnectionError::http(error.to_string());
  return ConnectionError::auth(error.to_string());
}

}  // namespace

ConnectionResult<std::string> expand_identity_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  // One pass from the left: expanded text is appended to `out` and never rescanned, so a variable
  // whose value holds "${X}" is kept literally. For "/keys/${SVC}.json" with SVC set to "a", the
  // result is "/keys/a.json".
  while (i < value.size()) {
    // A '$' that is last, or is not followed by '{', is copied as it is: "$${A}" keeps the first
    // '$' and then expands ${A}.
    if (value[i] != '$' || i + 1 == value.size() || value[i + 1] != '{') {
      out += value[i++];
      continue;
    }
    const std::size_t close = value.find('}', i + 2);
    if (close == std::string_view::npos) {
      // The value names a credentials file: one that cannot be a path (a key pasted in its
      // place) is described, never quoted.
      return Err{ConnectionError::auth(
          fmt::format("unterminated '${{' in identity env template: {}", base::shown_path(value)))};
    }
    // For "${}" the name is empty, which environment_value rejects, so the error says that
    // variable is not set.
    const std::string_view name = value.substr(i + 2, close - i - 2);
    auto found = environment_value(name);
    if (!found) {
      return Err{ConnectionError::auth(
          fmt::format("environment variable {} referenced by identity is not set",
                      base::quote_found(name, base::Marks::kSingle)))};
    }
    out += *found;
    i = close + 1;
  }
  return out;
}

ConnectionResult<std::string> access_token(
    const BigQueryConfig& config,
    const std::optional<std::map<std::string, std::string>>& identity_env,
    const base::Bound& when) {
  // Every token exchange below uses the caller's clock and the warehouse send options derived from
  // the same bound.
  google_auth::TokenOptions options;
  options.clock = when.clock;
  options.send = warehouse_send_options(when);
  auto token = [&](base::Result<google_auth::AccessToken, google_auth::AuthError> got)
      -> ConnectionResult<std::string> {
    if (!got.ok()) return Err{from_auth(got.error(), when)};
    return std::move(got->token);
  };

  // An identity that does not name the credentials variable falls through to the key file or the
  // default credentials below.
  if (identity_env) {
    if (auto named = identity_env->find(std::string(kCredentialsVariable));
        named != identity_env->end()) {
      std::string path = VREL_TRY(expand_identity_value(named->second));
      return token(google_auth::token_from_adc_path(path, google_auth::kBigQueryScope, options));
    }
  }
  if (!config.keyfile) {
    return token(google_auth::token_from_adc_path(google_auth::default_adc_path(),
                                                  google_auth::kBigQueryScope, options));
  }
  // Failures to read or parse the key file are Auth errors, while failures at the token endpoint
  // are classified by from_auth.
  auto text = google_auth::read_whole_file(*config.keyfile);
  if (!text.ok()) {
    return Err{ConnectionError::auth(fmt::format("cannot read keyfile: {}", text.error()))};
  }
  auto key = google_auth::parse_service_account_key(*text);
  if (!key.ok()) {
    return Err{
        ConnectionError::auth(fmt::format("cannot parse keyfile: {}", key.error().to_string()))};
  }
  return token(google_auth::service_account_token(
      key->client_email, key->private_key, key->token_uri, google_auth::kBigQueryScope, options));
}

}  // namespace vrel::runtime::kind::connection::bigquery
