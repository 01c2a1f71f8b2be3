// The OAuth 2.0 token exchanges: a service account's signed JWT-bearer grant (RS256) and an
// authorized user's refresh-token grant, plus the dispatch on a credentials file. Blocking,
// stateless and thread-safe; nothing is cached here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/google_auth/auth_error.h"
#include "base/google_auth/credentials.h"
#include "base/http/client.h"
#include "base/result.h"

namespace vrel::base::google_auth {

inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";
inline constexpr std::string_view kStorageScope =
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Seconds from `iat` to `exp` in a service-account assertion.
inline constexpr std::uint64_t kAssertionLifetime = 3600;

struct AccessToken {
  std::string token;
  // The reply's `expires_in`, when it gave a non-negative integer.
  std::optional<std::chrono::seconds> expires_in;
};

struct TokenOptions {
  // The clock of `iat`.
  const Clock* clock = nullptr;
  // The exchange's options, its caller's stop and deadline (send.bound) among them.
  http::SendOptions send;
};

// The claims in their fixed order: iss, scope, aud, exp (= iat + 3600), iat. Compact JSON.
std::string jwt_claims_json(std::string_view client_email, std::string_view scope,
                            std::string_view audience, std::uint64_t iat);

// Signs an assertion with the key and POSTs grant_type and assertion to `token_uri` as given.
// "invalid private key: {}" and "JWT encoding failed: {}" are kAuth, and so is "token_uri is not
// an https address": nothing is signed or sent then (a loopback address is accepted only below
// the base URL a test set for http::Service::kGoogleOAuth).
Result<AccessToken, AuthError> service_account_token(std::string_view client_email,
                                                     std::string_view private_key,
                                                     std::string_view token_uri,
                                                     std::string_view scope,
                                                     const TokenOptions& options = {});

// POSTs client_id, client_secret, refresh_token and grant_type=refresh_token to Google's
// token endpoint (http::Service::kGoogleOAuth, path "/token").
Result<AccessToken, AuthError> authorized_user_token(const AuthorizedUser& user,
                                                     const TokenOptions& options = {});

// Reads the credentials file and runs the grant its type calls for.
Result<AccessToken, AuthError> token_from_adc_path(const std::filesystem::path& path,
                                                   std::string_view scope,
                                                   const TokenOptions& options = {});

}  // namespace vrel::base::google_auth
