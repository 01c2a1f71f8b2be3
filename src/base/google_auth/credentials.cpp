#include "base/google_auth/credentials.h"
#include "base/file.h"

#include <fmt/format.h>

#include "base/home/home.h"
#include "base/json/read.h"

namespace vrel::base::google_auth {
namespace {

constexpr auto kServiceAccountSpec = json::record<ServiceAccountKey>(
    "struct Credentials", json::field("client_email", &ServiceAccountKey::client_email),
    json::field("private_key", &ServiceAccountKey::private_key),
    json::field("token_uri", &ServiceAccountKey::token_uri));

constexpr auto kAuthorizedUserSpec = json::record<AuthorizedUser>(
    "struct variant AdcFile::AuthorizedUser", json::field("client_id", &AuthorizedUser::client_id),
    json::field("client_secret", &AuthorizedUser::client_secret),
    json::field("refresh_token", &AuthorizedUser::refresh_token));

// The service-account variant of a credentials file: the same fields, its own record name.
struct AdcServiceAccount {
  std::string client_email;
  std::string private_key;
  std::string token_uri;
};

struct AdcForm {
  AdcForm(AuthorizedUser user) : file(std::move(user)) {}
  AdcForm(AdcServiceAccount account)
      : file(ServiceAccountKey{std::move(account.client_email), std::move(account.private_key),
                               std::move(account.token_uri)}) {}
  AdcFile file;
};

constexpr auto json_record(json::Tag<AdcServiceAccount>) {
  return json::record<AdcServiceAccount>(
      "struct variant AdcFile::ServiceAccount",
      json::field("client_email", &AdcServiceAccount::client_email),
      json::field("private_key", &AdcServiceAccount::private_key),
      json::field("token_uri", &AdcServiceAccount::token_uri));
}

}  // namespace

constexpr auto json_record(json::Tag<ServiceAccountKey>) { return kServiceAccountSpec; }
constexpr auto json_record(json::Tag<AuthorizedUser>) { return kAuthorizedUserSpec; }

namespace {

constexpr auto kAdcSpec = json::tagged<AdcForm>(
    "internally tagged enum AdcFile", "type", json::variant<AuthorizedUser>("authorized_user"),
    json::variant<AdcServiceAccount>("service_account"));

// The whole file as the reader sees it: any value of it may be a secret, or a secret written in
// the wrong place (a key pasted as one JSON string, a token as the client id), so a failure
// describes every value by its kind and never quotes it. Only the `type` of a credentials file
// is quoted when it names no known form (json::Value::variant_tag).
json::Value file_root(const json::Document& doc) {
  return json::Value(doc.root(), &doc.lines(), true);
}

}  // namespace

Result<AdcFile, json::JsonError> parse_adc_file(std::string_view text) {
  auto doc = VREL_TRY(json::parse_document(text));
  auto form = VREL_TRY(json::read_tagged<AdcForm>(file_root(doc), kAdcSpec));
  return std::move(form.file);
}

Result<ServiceAccountKey, json::JsonError> parse_service_account_key(std::string_view text) {
  auto doc = VREL_TRY(json::parse_document(text));
  return json::read<ServiceAccountKey>(file_root(doc));
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  if (!read.ok()) return Err{read.error().text()};
  return std::move(read).value();
}

Result<AdcFile, AuthError> read_adc_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text.ok()) {
    return Err{AuthError::auth(fmt::format("cannot read ADC file: {}", text.error()))};
  }
  auto file = parse_adc_file(*text);
  if (!file.ok()) {
    return Err{AuthError::auth(fmt::format("cannot parse ADC file: {}", file.error().to_string()))};
  }
  return std::move(*file);
}

std::filesystem::path default_adc_path() {
  const std::filesystem::path home = home::home_dir().value_or(".");
  return home / ".config" / "gcloud" / "application_default_credentials.json";
}

}  // namespace vrel::base::google_auth
