// The readers of files that hold credentials (the dbt Cloud credentials file, Google credentials
// and key files, profiles.yml and the Snowflake account taken from it) never quote a value of
// such a file in an error text: a secret written under the wrong key, or in the wrong shape,
// stays out of every message. Nor does a reader given a key where the path of its file belongs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bound.h"
#include "base/google_auth/credentials.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/bigquery/access_token.h"
#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/kind/connection/dbt/profiles.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "runtime/kind/connection/snowflake/key_pair.h"
#include "runtime/kind/connection/snowflake/statement.h"
#include "runtime/kind/origin/dbt/cloud/credentials.h"
#include "support/secret_shapes.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection {
namespace {
namespace VREL_UNITY_ID {

// Shaped to pass where a text, a host name or a number is read, so that only the message
// around it can give it away.
constexpr std::string_view kSecret = vrel::testing::kSecretMark;
constexpr std::string_view kSecretNumber = "987654321";

template <class T, class E>
std::string error_text(const base::Result<T, E>& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

TEST(SecretValuesTest, NoReaderQuotesAValueOfACredentialsFile) {
  const std::string s(kSecret);
  const std::string n(kSecretNumber);
  struct Case {
    const char* name;
    std::function<std::string()> error;
  };
  auto dbt_cloud = [](std::string text) {
    return [text] { return error_text(origin::dbt::cloud::parse_credentials(text)); };
  };
  auto adc = [](std::string text) {
    return [text] { return error_text(base::google_auth::parse_adc_file(text)); };
  };
  auto key_file = [](std::string text) {
    return [text] { return error_text(base::google_auth::parse_service_account_key(text)); };
  };
  auto profiles = [](std::string text) {
    return [text] { return error_text(dbt::DbtProfilesFile::parse(text)); };
  };
  const std::string host = "account-host: cloud.example.com\n";
  const Case cases[] = {
      {"dbt Cloud: token and account id swapped",
       dbt_cloud("account-id: " + s + "\n" + host + "token-value: '1'\n")},
      {"dbt Cloud: token in a URL as the host",
       dbt_cloud("account-id: 1\naccount-host: https://" + s + "@cloud.example.com\n" +
                 "token-value: t\n")},
      {"dbt Cloud: token with a port as the host",
       dbt_cloud("account-id: 1\naccount-host: '" + s + ":443'\ntoken-value: t\n")},
      {"dbt Cloud: the file is the token alone", dbt_cloud(s + "\n")},
      {"Google credentials: the file is one string", adc("\"" + s + "\"")},
      {"Google credentials: the file is one number", adc(n)},
      {"Google credentials: a secret of the wrong type",
       adc(R"({"type":"authorized_user","client_id":"c","client_secret":)" + n +
           R"(,"refresh_token":"r"})")},
      {"Google credentials: an identity of the wrong type",
       adc(R"({"type":"authorized_user","client_id":)" + n +
           R"(,"client_secret":"c","refresh_token":"r"})")},
      {"key file: an e-mail of the wrong type",
       key_file(R"({"client_email":)" + n + R"(,"private_key":"k","token_uri":"u"})")},
      {"key file: the key pasted as one string", key_file("\"-----BEGIN " + s + "\"")},
      {"key file: values in order, the key a number", key_file("[\"e\"," + n + ",\"u\"]")},
      {"key file: the key a number", key_file(R"({"client_email":"e","private_key":)" + n + "}")},
      {"profiles.yml: a password out of place",
       profiles("p:\n  target: dev\n  outputs:\n    password: " + s + "\n")},
      {"profiles.yml: a password as a profile", profiles("p: " + s + "\n")},
      {"Snowflake: a password in a URL as the account",
       [s] { return error_text(snowflake::account_base_url("https://u:" + s + "@acct")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.error();
    EXPECT_NE(text, "(no error)");
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecretNumber), std::string::npos) << text;
  }
}

// Every field that names a file of credentials or a database, fed a key, a token or a credentials
// file instead (PEM text, what dbt's own `private_key` holds next to `private_key_path`, a key body
// or a token in base64, a key file as JSON; the one table of such shapes): the error names what
// was found where the path belongs and gives nothing of it away.
TEST(SecretValuesTest, NoReaderQuotesAKeyGivenWhereItsPathBelongs) {
  struct Field {
    const char* name;
    std::function<std::string(const std::string&)> error;
  };
  const Field fields[] = {
      {"privateKeyPath and private_key_path",
       [](const std::string& value) {
         return error_text(snowflake::KeyPairSigner::load("acct", "user", value));
       }},
      {"keyfile",
       [](const std::string& value) {
         bigquery::BigQueryConfig config;
         config.keyfile = value;
         return error_text(bigquery::access_token(config, std::nullopt, base::Bound{}));
       }},
      {"GOOGLE_APPLICATION_CREDENTIALS of an identity",
       [](const std::string& value) {
         bigquery::BigQueryConfig config;
         const std::map<std::string, std::string> identity = {
             {std::string(bigquery::kCredentialsVariable), value}};
         return error_text(bigquery::access_token(config, identity, base::Bound{}));
       }},
      {"credentialsFile",
       [](const std::string& value) { return error_text(origin::dbt::cloud::read_token(value)); }},
      {"profilesDir",
       [](const std::string& value) {
         ResolvedConnection connection;
         connection.value = ResolvedConnection::Dbt{"c", "p", std::nullopt, value, std::nullopt};
         return error_text(connect(connection, duration::Duration::from_secs(60)));
       }},
      {"a DuckDB path",
       [](const std::string& value) {
         return error_text(duckdb::DuckDbConnection(value).execute_sql("SELECT 1", {}));
       }},
  };
  for (const testing::SecretShape& shape : testing::secret_shapes()) {
    for (const Field& field : fields) {
      SCOPED_TRACE(std::string(field.name) + " holding " + shape.name);
      const std::string text = field.error(shape.text);
      EXPECT_NE(text, "(no error)");
      EXPECT_NE(text.find(shape.kind + " of "), std::string::npos) << text;
      EXPECT_EQ(testing::piece_of(text, shape.text), std::nullopt) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
      EXPECT_NE(text.find("where a path belongs"), std::string::npos) << text;
      EXPECT_LT(text.size(), 300u) << text;
    }
  }
  // A short one-line value may well be the path it stands for, and is quoted as one.
  EXPECT_EQ(error_text(snowflake::KeyPairSigner::load("acct", "user", "keys/missing.p8")),
            "authentication failed: cannot read private key file: keys/missing.p8: No such file or "
            "directory");
}

// An unquoted `*...` is a YAML alias, refused by the parser: in these files it is most likely a
// secret, so the refusal names where it stands and never what follows the star, however long.
TEST(SecretValuesTest, NoReaderQuotesAnAlias) {
  const std::string names[] = {std::string(kSecret),
                               std::string(kSecret) + std::string(100 * 1024, 'x')};
  const char* const output_keys[] = {"password", "private_key_passphrase", "token",   "user",
                                     "account",  "private_key_path",       "keyfile", "type"};
  const char* const cloud_keys[] = {"account-id", "token-value", "account-host"};
  testing::TempDir dir;
  for (const std::string& name : names) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* key : output_keys) {
      cases.emplace_back(fmt::format("profiles.yml: {}", key),
                         error_text(dbt::DbtProfilesFile::parse(
                             "p:\n  target: dev\n  outputs:\n    dev:\n      type: snowflake\n"
                             "      " +
                             std::string(key) + ": *" + name + "\n")));
    }
    cases.emplace_back("profiles.yml: target",
                       error_text(dbt::DbtProfilesFile::parse("p:\n  target: *" + name + "\n")));
    for (const char* key : cloud_keys) {
      testing::write_file(dir / "cloud.yml", std::string(key) + ": *" + name + "\n");
      cases.emplace_back(fmt::format("dbt Cloud credentials: {}", key),
                         error_text(origin::dbt::cloud::read_token((dir / "cloud.yml").string())));
    }
    for (const auto& [what, text] : cases) {
      SCOPED_TRACE(what + (name.size() > kSecret.size() ? ", a long alias" : ""));
      EXPECT_NE(text.find("aliases are not supported (found an alias)"), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_LT(text.size(), 300u) << text;
    }
  }
  EXPECT_EQ(
      error_text(dbt::DbtProfilesFile::parse("p:\n  target: dev\n  outputs:\n    dev:\n"
                                             "      password: *" +
                                             std::string(kSecret) + "\n")),
      "failed to parse profiles.yml: p.outputs.dev.password: aliases are not supported (found "
      "an alias) at line 5 column 17");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection
