// The access token of one BigQuery operation: which credentials it comes from (an identity's
// credentials file, the default credentials file or the service-account key file) and the
// exchange at the token endpoint. Blocking; nothing is cached, so every call reads its files and
// asks for a new token. Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::bigquery {

struct BigQueryConfig;

// The identity key that names a credentials file.
inline constexpr std::string_view kCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";

// The value with each ${NAME} replaced by the process environment variable NAME, scanning once
// from the left; a '$' not followed by '{' stays as it is. Fails (Auth) with "unterminated '${'
// in identity env template: {value}" or "environment variable '{NAME}' referenced by identity is
// not set" (also for a value that is not UTF-8).
ConnectionResult<std::string> expand_identity_value(std::string_view value);

// In this order, the first that applies: the identity's GOOGLE_APPLICATION_CREDENTIALS file, the
// default credentials file (no key file configured), the key file ("cannot read keyfile: {}",
// "cannot parse keyfile: {}"). Token-endpoint failures are Http; when the caller gives up while
// the token is requested, the result is kAbandoned.
ConnectionResult<std::string> access_token(
    const BigQueryConfig& config,
    const std::optional<std::map<std::string, std::string>>& identity_env, const base::Bound& when);

}  // namespace vrel::runtime::kind::connection::bigquery
