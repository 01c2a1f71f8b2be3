// Google credentials files: a service-account key and the two forms an application-default
// credentials file takes. Plain values read from text; no I/O beyond the file read asked for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/google_auth/auth_error.h"
#include "base/json/error.h"
#include "base/result.h"

namespace vrel::base::google_auth {

// A service-account key file (and the "service_account" form of a credentials file).
struct ServiceAccountKey {
  std::string client_email;
  // RSA private key, PEM text.
  std::string private_key;
  // The token endpoint the key's grant goes to, used exactly as written.
  std::string token_uri;
};

// The "authorized_user" form of a credentials file.
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

using AdcFile = std::variant<AuthorizedUser, ServiceAccountKey>;

// Tagged by `type`; any other type, or none, fails. Messages name "struct ..." records.
Result<AdcFile, json::JsonError> parse_adc_file(std::string_view text);
Result<ServiceAccountKey, json::JsonError> parse_service_account_key(std::string_view text);

// The whole file, or the operating system's description of why it cannot be read.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// "cannot read ADC file: {}" (kAuth) and "cannot parse ADC file: {}" (kAuth).
Result<AdcFile, AuthError> read_adc_file(const std::filesystem::path& path);

// `<home>/.config/gcloud/application_default_credentials.json`, below "." without a home.
std::filesystem::path default_adc_path();

}  // namespace vrel::base::google_auth
