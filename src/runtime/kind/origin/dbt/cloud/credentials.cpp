#include "runtime/kind/origin/dbt/cloud/credentials.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/home/home.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "base/yaml/parser.h"
#include "base/yaml/reader.h"

namespace vrel::runtime::kind::origin::dbt::cloud {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

namespace {

// Every key may be missing or null; the rules are applied after reading so that their order,
// not the order of the keys in the file, decides which failure is reported.
struct RawCredentials {
  std::optional<std::string> account_id;
  std::optional<std::string> token_value;
  std::optional<std::string> account_host;
};

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, RawCredentials& out) {
  return c.read_record("struct RawCredentials", [&](yaml::Fields& f) {
    f.field("account-id", out.account_id);
    f.field("token-value", out.token_value);
    f.field("account-host", out.account_host);
  });
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool host_char(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool empty(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

std::filesystem::path credentials_path(std::string_view path) {
  if (!path.starts_with("~/")) return std::filesystem::path(path);
  const std::filesystem::path home = base::home::home_dir().value_or(".");
  return home / std::string(path.substr(2));
}

Result<Credentials, DbtCloudError> parse_credentials(std::string_view text) {
  // The file holds a token: a failure describes any value by its kind alone, so that a token
  // written in the wrong place or shape (an unquoted `*...` included) never reaches a message.
  auto document = yaml::parse_single_document(text);
  if (!document.ok()) return Err{DbtCloudError::parse_file(document.error().to_string())};
  const yaml::Cursor root = yaml::Cursor::direct(document->root()).redacted();
  // A file that is one scalar is most likely a token written without its key: the reader's
  // usual message would quote it, so this one names the kind of value only.
  if (root.node().is_scalar() && !root.node().is_null()) {
    return Err{DbtCloudError::parse_file(
        root.fail("invalid type: a scalar value, expected struct RawCredentials").to_string())};
  }
  RawCredentials raw;
  // Direct mode reads any scalar as its text, so `account-id: 12345` is the text "12345".
  auto read = read_yaml(root, raw);
  if (!read.ok()) return Err{DbtCloudError::parse_file(read.error().to_string())};

  if (empty(raw.account_id)) return Err{DbtCloudError::missing_field("account-id")};
  if (!std::all_of(raw.account_id->begin(), raw.account_id->end(), ascii_digit)) {
    return Err{DbtCloudError::invalid_account_id()};
  }
  // The host becomes part of a URL: anything beyond a bare name (scheme, port, path, user)
  // could send the token somewhere else.
  if (empty(raw.account_host)) return Err{DbtCloudError::missing_field("account-host")};
  if (!std::all_of(raw.account_host->begin(), raw.account_host->end(), host_char)) {
    return Err{DbtCloudError::invalid_account_host()};
  }
  if (empty(raw.token_value)) return Err{DbtCloudError::missing_field("token-value")};
  return Credentials{std::move(*raw.account_id), std::move(*raw.account_host),
                     std::move(*raw.token_value)};
}

Result<Credentials, DbtCloudError> read_token(std::string_view path) {
  auto text = base::read_file(credentials_path(path));
  if (!text.ok()) {
    // A refusal of the file layer names the file itself.
    const base::ReadError& error = text.error();
    return Err{DbtCloudError::read_file(
        error.refusal.empty()
            ? fmt::format("{}: {}", base::shown_path(path), base::os_error_text(error.error_number))
            : error.refusal)};
  }
  if (base::find_invalid_utf8(*text)) {
    return Err{DbtCloudError::read_file(
        fmt::format("{}: stream did not contain valid UTF-8", base::shown_path(path)))};
  }
  return parse_credentials(*text);
}

}  // namespace vrel::runtime::kind::origin::dbt::cloud
