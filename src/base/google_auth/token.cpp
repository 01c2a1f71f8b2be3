/*
 * Turns credentials into an access token: each grant builds a form POST and hands it to exchange,
 * which sends it, checks the status and reads access_token and expires_in from the JSON reply.
 * service_account_token takes iat from the options' clock or the system clock, turns away a
 * token_uri that is neither https nor below the OAuth seam, then signs the claims as an RS256 JWT.
 * token_from_adc_path reads a credentials file and picks the grant by its variant. Nothing is kept
 * between calls.
 */
#include "base/google_auth/token.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto/rsa.h"
#include "base/http/endpoints.h"
#include "base/http/request.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace vrel::base::google_auth {
namespace {

struct TokenResponse {
  std::string access_token;
  // Held as raw JSON so that a string or fractional value does not fail the whole read; exchange
  // keeps it only when it is an integer.
  std::optional<nlohmann::json> expires_in;
};

constexpr auto json_record(json::Tag<TokenResponse>) {
  return json::record<TokenResponse>("struct TokenResponse",
                                     json::field("access_token", &TokenResponse::access_token),
                                     json::field("expires_in", &TokenResponse::expires_in));
}

// The signed assertion is a credential, so it travels over TLS only. Tests reach a loopback
// token endpoint through the endpoint seam: an address below the Google OAuth service's
// overridden base URL is accepted too.
bool secure_token_uri(std::string_view uri) {
  constexpr std::string_view kHttps = "https://";
  if (iequals_ascii(uri.substr(0, kHttps.size()), kHttps)) return true;
  const std::string seam = http::base_url(http::Service::kGoogleOAuth);
  return uri.size() > seam.size() && uri.starts_with(seam) && uri[seam.size()] == '/';
}

const Clock& clock_of(const TokenOptions& options) {
  return options.clock != nullptr ? *options.clock : system_clock();
}

Result<AccessToken, AuthError> exchange(http::Request request, const TokenOptions& options) {
  auto reply = http::send(request, options.send);
  if (!reply.ok()) {
    AuthError error = AuthError::http(reply.error().to_string());
    // Only a cancelled send counts as the caller's stop; a deadline or network failure leaves
    // by_stop false.
    error.by_stop = reply.error().kind == http::HttpErrorKind::kCancelled;
    return Err{std::move(error)};
  }
  if (reply->status < 200 || reply->status >= 300) {
    // Any status outside 200..299 fails with just the number; the body is not read.
    return Err{AuthError::http(fmt::format("http status: {}", reply->status))};
  }
  auto parsed = json::read_text<TokenResponse>(reply->body);
  if (!parsed.ok())
    return Err{AuthError::http(fmt::format("json: {}", parsed.error().to_string()))};
  AccessToken token{std::move(parsed->access_token), std::nullopt};
  // A missing, non-integer or negative expires_in leaves the token without an expiry rather than
  // failing.
  if (parsed->expires_in && parsed->expires_in->is_number_integer()) {
    const auto seconds = parsed->expires_in->get<std::int64_t>();
    if (seconds >= 0) token.expires_in = std::chrono::seconds(seconds);
  }
  return token;
}

}  // namespace

std::string jwt_claims_json(std::string_view client_email, std::string_view scope,
                            std::string_view audience, std::uint64_t iat) {
  nlohmann::ordered_json claims;
  claims["iss"] = client_email;
  claims["scope"] = scope;
  claims["aud"] = audience;
  // For example, iat 1000 gives exp 4600.
  claims["exp"] = iat + kAssertionLifetime;
  claims["iat"] = iat;
  return json::dump_compact(claims);
}

Result<AccessToken, AuthError> service_account_token(std::string_view client_email,
                                                     std::string_view private_key,
                                                     std::string_view token_uri,
                                                     std::string_view scope,
                                                     const TokenOptions& options) {
  const auto since_epoch = clock_of(options).now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch yields iat 0 instead of a negative count.
  const std::uint64_t iat = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;

  // Checked before the key is parsed, so a rejected address causes no signing and no request.
  if (!secure_token_uri(token_uri)) {
    return Err{AuthError::auth("token_uri is not an https address")};
  }
  auto key = crypto::PrivateKey::from_pem(private_key);
  if (!key.ok()) {
    return Err{AuthError::auth(fmt::format("invalid private key: {}", key.error().to_string()))};
  }
  auto jwt = crypto::sign_jwt_rs256(*key, R"({"alg":"RS256","typ":"JWT"})",
                                    jwt_claims_json(client_email, scope, token_uri, iat));
  if (!jwt.ok()) {
    return Err{AuthError::auth(fmt::format("JWT encoding failed: {}", jwt.error().to_string()))};
  }
  http::Request request = http::Request::post(std::string(token_uri));
  request.form_body({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", *jwt}});
  return exchange(std::move(request), options);
}

Result<AccessToken, AuthError> authorized_user_token(const AuthorizedUser& user,
                                                     const TokenOptions& options) {
  http::Request request =
      http::Request::post(http::base_url(http::Service::kGoogleOAuth) + "/token");
  request.form_body({{"client_id", user.client_id},
                     {"client_secret", user.client_secret},
                     {"refresh_token", user.refresh_token},
                     {"grant_type", "refresh_token"}});
  return exchange(std::move(request), options);
}

Result<AccessToken, AuthError> token_from_adc_path(const std::filesystem::path& path,
                                                   std::string_view scope,
                                                   const TokenOptions& options) {
  auto file = VREL_TRY(read_adc_file(path));
  // AdcFile has two alternatives, so anything that is not a service-account key is an authorized
  // user and std::get cannot throw.
  if (const auto* account = std::get_if<ServiceAccountKey>(&file)) {
    return service_account_token(account->client_email, account->private_key, account->token_uri,
                                 scope, options);
  }
  return authorized_user_token(std::get<AuthorizedUser>(file), options);
}

}  // namespace vrel::base::google_auth
